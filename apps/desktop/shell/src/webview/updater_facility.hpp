// The updater facility: "updater.check" answers null or the offered release
// {rid, version, currentVersion, date, body}; "updater.download", "updater.install"
// and "updater.download_and_install" take {rid} of that offer, and optionally
// {onEvent}: the id of a page channel, on which download and download_and_install send
// their events in order as they happen: "Started" {contentLength} once the server has
// answered, "Progress" {chunkLength} per chunk received, and, once installed,
// "Finished". They answer null when done. The endpoint and public key are the
// manifest's "updater" record; the package replaces the files in the program's folder;
// relaunching is the page's call.
// The work runs on a thread of its own while the event loop runs on; a second updater
// call meanwhile is refused. When the facility goes (the program ends), network work
// still under way is cancelled and its thread awaited.
#pragma once
#include "webview/application.hpp"

namespace webview {

Facility updater_facility();

}  // namespace webview
