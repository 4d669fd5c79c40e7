// The process facility: "process.exit" (args {code}) and "process.restart".
#pragma once
#include "webview/application.hpp"

namespace webview {

Facility process_facility();

}  // namespace webview
