// The updater facility's place: its operations are granted to window "main", but
// this build carries no updater yet, so each answers that it is not available.
#pragma once
#include "webview/application.hpp"

namespace webview {

Facility updater_facility();

}  // namespace webview
