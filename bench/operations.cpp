#include "operations.h"

#include <json/json.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "bare.h"
#include "orbaoauth2client/httpclient.h"
#include "orbaoauth2client/oauth2.h"
#include "orbaoauth2client/pkce.h"
#include "orbaoauth2client/utils.h"

namespace {

namespace orba = ORBA::OAuth2Client;
using Client = orba::HttpClient::HttpClient;

const std::map<std::string, std::string> kHeaders = {
    {"Accept", "application/json"},
    {"Accept-Language", "en"},
    {"Authorization", "Bearer 2YotnFZFEjr1zCsicMWpAA2YotnFZFEjr1zCsicMWpAA"},
    {"X-Request-Id", "7b3c1d6e-51f0-4bb2-9a43-0f5f0c3c9a10"}};
const std::vector<std::string> kFormHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                               "charset: utf-8"};
// The library's own path.
const std::string kTokenCookies = "/tmp/oa_pkce_cookies.txt";

Operation getJson(const std::string& url, const std::string& folder) {
    const auto client = std::make_shared<Client>(url, folder + "/ours");
    bare::Endpoint endpoint = {url, folder + "/bare", {}};
    for (const auto& [name, value] : kHeaders) {
        client->setHeader(name, value);
        endpoint.headers.push_back(std::string(name).append(": ").append(value));
    }
    return {[=] {
                Json::Value reply;
                client->get(reply);
            },
            [=] { bare::getJson(endpoint); }};
}

Operation getOnly(const std::string& url, const std::string& folder, bool followRedirects) {
    const auto client = std::make_shared<Client>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", {}};
    return {[=] { client->get(followRedirects); }, [=] { bare::get(endpoint, followRedirects); }};
}

Operation post(const std::string& url, const std::string& folder) {
    const std::string form = "grant_type=client_credentials&client_id=fleet-lens&scope=fleet.read";
    const auto client = std::make_shared<Client>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", kFormHeaders};
    return {[=] {
                Json::Value reply;
                client->postURLEncodedString(form, reply);
            },
            [=] { bare::post(endpoint, form); }};
}

Operation challenge(const std::string& url, const std::string& folder) {
    const auto login = std::make_shared<orba::OAuth2>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", {}};
    return {[=] { login->getServerLoginChallenge(); },
            [=] { bare::parameter(bare::get(endpoint, false), "login_challenge"); }};
}

Operation exchange(const std::string& url, const std::string& folder) {
    const orba::PKCE::ParamGetAccessToken param = {folder + "/tokens-ours",
                                                   url,
                                                   "fleet-lens",
                                                   "SplxlOBeZQQYbYS6WxSbIA",
                                                   "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                                   "https%3A%2F%2Ffleet-lens.localhost%2Fcallback"};
    const bare::Endpoint endpoint = {url, kTokenCookies, kFormHeaders};
    return {[=] { orba::PKCE::getAccessToken(param); },
            [=] {
                bare::exchange(endpoint,
                               "grant_type=authorization_code&code=" + param.code + "&client_id=" +
                                   param.clientID + "&redirect_uri=" + param.redirectURI +
                                   "&code_verifier=" + param.codeVerifier,
                               folder + "/tokens-bare");
            }};
}

Operation refresh(const std::string& url, const std::string& folder) {
    const Operation exchanged = exchange(url, folder);
    exchanged.ours();
    exchanged.bare();
    const orba::PKCE::ParamRefreshAccessToken param = {folder + "/tokens-ours", url, "fleet-lens"};
    const bare::Endpoint endpoint = {url, kTokenCookies, kFormHeaders};
    return {[=] { orba::PKCE::refreshAccessToken(param); },
            [=] { bare::refresh(endpoint, param.clientID, folder + "/tokens-bare"); }};
}

Operation request(const std::string& name, const std::string& bytes, const std::string& folder) {
    const std::string base = environment("ORBA_BENCH_BASE");
    const std::map<std::string, std::function<Operation()>> makers = {
        {"get(Json)", [&] { return getJson(base + "/json/1024", folder); }},
        {"get(false)", [&] { return getOnly(base + "/redirect", folder, false); }},
        {"get(true)", [&] { return getOnly(base + "/redirect", folder, true); }},
        {"postURLEncodedString", [&] { return post(base + "/token", folder); }},
        {"getServerLoginChallenge", [&] { return challenge(base + "/redirect?a=b", folder); }},
        {"getAccessToken", [&] { return exchange(base + "/token", folder); }},
        {"refreshAccessToken", [&] { return refresh(base + "/token", folder); }},
        {"reply", [&] { return getJson(base + "/json/" + bytes, folder); }},
        {"discard", [&] { return getOnly(base + "/json/" + bytes, folder, false); }},
        {"wait", [&] { return getJson(base + "/wait", folder); }},
    };
    const auto maker = makers.find(name);
    if (maker == makers.end()) {
        throw std::runtime_error("there is no operation " + name);
    }
    return maker->second();
}

// Every eighth byte needs percent-encoding, as in a URL within a URL.
std::string plainText(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        text += text.size() % 8 == 7 ? '/' : static_cast<char>('a' + text.size() % 26);
    }
    return text;
}

}  // namespace

Operation makeOperation(const std::string& name, const std::string& folder) {
    const std::size_t space = name.find(' ');
    const std::string verb = name.substr(0, space);
    const std::string bytes = space == std::string::npos ? "" : name.substr(space + 1);
    if (verb != "decodeString" && verb != "getParamFromURL" && verb != "getEncodeQuery") {
        return request(verb, bytes, folder);
    }
    const std::map<std::string, std::string> parameters = {{"a", plainText(std::stoul(bytes))}};
    const std::string query = bare::query(parameters);
    const std::string encoded = query.substr(query.find('=') + 1);
    const std::string url = "https://auth.localhost/auth?client_id=fleet-lens&" + query + "&b=c";
    if (verb == "decodeString") {
        return {[=] { orba::decodeString(encoded); }, [=] { bare::decode(encoded); }};
    }
    if (verb == "getParamFromURL") {
        return {[=] { orba::getParamFromURL(url, "&a"); }, [=] { bare::parameter(url, "&a"); }};
    }
    return {[=] { orba::HttpClient::getEncodeQuery(parameters); },
            [=] { bare::query(parameters); }};
}

std::string environment(const char* name) {
    const char* const value = std::getenv(name);
    if (value == nullptr) {
        throw std::runtime_error(std::string(name) + " is not set: use scripts/bench");
    }
    return value;
}
