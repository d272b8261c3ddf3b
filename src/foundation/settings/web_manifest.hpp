#pragma once

#include <string>
#include <string_view>

// The web-app manifest of the front end and its service worker, in the web root.

namespace damvex {

std::string dateiname_manifest_json();
std::string dateiname_service_worker_js();

// Writes manifest.json for the title and the device's own page (`self_html`), then
// service-worker.js, both stamped with one version from the local time and handed to www-data.
// False, with a verbose-log line, on an empty title or page, a missing icon (nothing written
// then), or a failed write (a written manifest stays when the service worker fails). Never
// fails outward. The main thread and the update thread may call it at the same time: one call
// writes both files before the next begins.
bool create_manifest_json(std::string_view webtitel);

}  // namespace damvex
