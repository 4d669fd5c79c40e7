// The updater facility: "updater.check" answers null or the offered release
// {rid, version, currentVersion, date, body}; "updater.download", "updater.install"
// and "updater.download_and_install" take {rid} of that offer. Download and install
// answer {events}: "Started" {contentLength}, "Progress" {chunkLength} per chunk,
// "Finished". The endpoint and public key are the manifest's "updater" record; the
// package replaces the files in the program's folder; relaunching is the page's call.
// The network work runs beside the event loop, which keeps running; a second updater
// call while one is under way is refused.
#pragma once
#include "webview/application.hpp"

namespace webview {

Facility updater_facility();

}  // namespace webview
