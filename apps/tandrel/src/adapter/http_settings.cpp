/*
 * Turns an adapter's settings and one finished body into the request the HTTP client sends.
 */
#include "adapter/http_settings.hpp"

namespace tandrel {

const char* http_method_text(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Patch: return "PATCH";
    }
    // Reached only by a value outside the enumerators, which gets the text of the default method.
    return "POST";
}

net::HttpRequest adapter_request(const HttpAdapterSettings& settings, std::string body) {
    net::HttpRequest request;
    request.method = http_method_text(settings.method);
    request.url = settings.url;
    request.headers.push_back({"content-type", "application/json"});
    for (const auto& [name, value] : settings.headers) request.headers.push_back({name, value});
    request.body = std::move(body);
    return request;
}

}  // namespace tandrel
