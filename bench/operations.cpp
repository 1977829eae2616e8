#include "operations.h"

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>

#include "bare.h"
#include "orbaoauth2client/errors.h"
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
    {"X-Request-Id", "7b3c1d6e-51f0-4bb2-9a43-0f5f0c3c9a10"},
};
const std::vector<std::string> kFormHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                               "charset: utf-8"};
const std::string kForm = "grant_type=client_credentials&client_id=fleet-lens&scope=fleet.read";
const std::string kClientId = "fleet-lens";
// Fixed by the library.
const std::string kTokenCookies = "/tmp/oa_pkce_cookies.txt";

std::vector<std::string> headerLines() {
    std::vector<std::string> lines;
    lines.reserve(kHeaders.size());
    for (const auto& [name, value] : kHeaders) {
        lines.push_back(std::string(name).append(": ").append(value));
    }
    return lines;
}

std::shared_ptr<Client> clientWithHeaders(const std::string& url, const std::string& cookies) {
    auto client = std::make_shared<Client>(url, cookies);
    for (const auto& [name, value] : kHeaders) {
        client->setHeader(name, value);
    }
    return client;
}

Operation getJson(const std::string& name, const std::string& url, const std::string& folder) {
    const auto client = clientWithHeaders(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", headerLines()};
    return {name,
            [=] {
                Json::Value reply;
                client->get(reply);
            },
            [=] { bare::getJson(endpoint); }};
}

Operation getOnly(const std::string& name, const std::string& url, const std::string& folder,
                  bool followRedirects) {
    const auto client = std::make_shared<Client>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", {}};
    return {name, [=] { client->get(followRedirects); },
            [=] { bare::get(endpoint, followRedirects); }};
}

Operation post(const std::string& base, const std::string& folder) {
    const std::string url = base + "/token";
    const auto client = std::make_shared<Client>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", kFormHeaders};
    return {"postURLEncodedString",
            [=] {
                Json::Value reply;
                client->postURLEncodedString(kForm, reply);
            },
            [=] { bare::post(endpoint, kForm); }};
}

Operation challenge(const std::string& base, const std::string& folder) {
    const std::string url = base + "/redirect?client_id=fleet-lens&state=af0ifjsldkj";
    const auto login = std::make_shared<orba::OAuth2>(url, folder + "/ours");
    const bare::Endpoint endpoint = {url, folder + "/bare", {}};
    return {"getServerLoginChallenge", [=] { login->getServerLoginChallenge(); },
            [=] { bare::loginChallenge(endpoint); }};
}

Operation exchange(const std::string& base, const std::string& folder) {
    const orba::PKCE::ParamGetAccessToken param = {
        folder + "/tokens-ours",
        base + "/token",
        kClientId,
        "SplxlOBeZQQYbYS6WxSbIA",
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
        "https%3A%2F%2Ffleet-lens.localhost%2Fcallback",
    };
    const bare::Endpoint endpoint = {param.tokenURL, kTokenCookies, kFormHeaders};
    return {"getAccessToken", [=] { orba::PKCE::getAccessToken(param); },
            [=] {
                bare::exchange(endpoint,
                               "grant_type=authorization_code&code=" + param.code + "&client_id=" +
                                   param.clientID + "&redirect_uri=" + param.redirectURI +
                                   "&code_verifier=" + param.codeVerifier,
                               folder + "/tokens-bare");
            }};
}

// The refresh prints its reply; standard output is for results. What is printed is taken as a file
// takes it, so that both sides format their text.
class Silence {
  public:
    Silence() : before(std::cout.rdbuf(&nowhere)) {}
    ~Silence() { std::cout.rdbuf(before); }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

  private:
    struct Nowhere : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char* /*text*/, std::streamsize count) override {
            return count;
        }
    };
    Nowhere nowhere;
    std::streambuf* before;
};

// The token files are those of the exchange, which must have run before.
Operation refresh(const std::string& base, const std::string& folder) {
    const orba::PKCE::ParamRefreshAccessToken param = {folder + "/tokens-ours", base + "/token",
                                                       kClientId};
    const bare::Endpoint endpoint = {param.tokenURL, kTokenCookies, kFormHeaders};
    return {"refreshAccessToken",
            [=] {
                const Silence silence;
                orba::PKCE::refreshAccessToken(param);
            },
            [=] {
                const Silence silence;
                bare::refresh(endpoint, kClientId, folder + "/tokens-bare");
            }};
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

std::vector<Operation> requestOperations(const std::string& base, const std::string& folder) {
    const Operation exchanged = exchange(base, folder);
    exchanged.ours();
    exchanged.bare();
    return {
        getJson("get(Json)", base + "/json/1024", folder),
        getOnly("get(false)", base + "/redirect", folder, false),
        getOnly("get(true)", base + "/redirect", folder, true),
        post(base, folder),
        challenge(base, folder),
        exchanged,
        refresh(base, folder),
    };
}

Operation replyOperation(const std::string& base, const std::string& folder, std::size_t bytes) {
    return getJson("get(Json)", base + "/json/" + std::to_string(bytes), folder);
}

Operation discardOperation(const std::string& base, const std::string& folder, std::size_t bytes) {
    return getOnly("get(false)", base + "/json/" + std::to_string(bytes), folder, false);
}

Operation promptOperation(const std::string& base, const std::string& folder) {
    return getJson("prompt server", base + "/json/1024", folder);
}

Operation waitingOperation(const std::string& base, const std::string& folder) {
    return getJson("waiting server", base + "/wait", folder);
}

std::vector<Operation> textOperations(std::size_t bytes) {
    const std::map<std::string, std::string> parameters = {{"redirect_uri", plainText(bytes)}};
    const std::string query = bare::query(parameters);
    const std::string encoded = query.substr(query.find('=') + 1);
    const std::string url = "https://auth.localhost/auth?client_id=fleet-lens&" + query + "&a=b";
    return {
        {"decodeString", [=] { orba::decodeString(encoded); }, [=] { bare::decode(encoded); }},
        {"getParamFromURL", [=] { orba::getParamFromURL(url, "redirect_uri"); },
         [=] { bare::parameter(url, "redirect_uri"); }},
        {"getEncodeQuery", [=] { orba::HttpClient::getEncodeQuery(parameters); },
         [=] { bare::query(parameters); }},
    };
}

Operation errorTextOperation() {
    return {"errCode2Str", [] { orba::errCode2Str(28); }, [] { bare::errorText(28); }};
}

const std::string& scratchFolder() {
    struct Folder {
        std::string path = "/tmp/orba-bench.XXXXXX";
        Folder() {
            if (mkdtemp(path.data()) == nullptr) {
                throw std::filesystem::filesystem_error(
                    "no folder below /tmp", std::error_code(errno, std::generic_category()));
            }
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

std::string environment(const char* name) {
    const char* const value = std::getenv(name);
    if (value == nullptr) {
        std::cerr << name << " is not set: start this program with scripts/bench\n";
        std::exit(2);
    }
    return value;
}
