// A stand-in for the fake platform in front of it, so that the serve
// benchmark measures the gateway rather than the fake: HTTPS on 127.0.0.1
// with the fake's own certificate, answering the four requests of a
// governed call (authorize, DLP on input and output, audit) at once, and
// forwarding every other request to the fake as it came.
//
//   standin_platform <cert.pem> <key.pem> <ca.pem> <fake port>   # prints its port
//
// Each of the four paths is forwarded once, and the fake's first 200 reply
// is then the answer to every later request of that path; an authorize
// reply carries the request ids of the calls it answers and a decision id
// of its own. So the replies have the fake's shapes and decisions, for a
// benchmark that calls one tool with harmless arguments; other calls get
// the first one's decision, which is why this is a benchmark's tool only.
//
// One thread per connection (the gateway keeps a few alive), the forwarded
// requests on one shared client. Runs until killed.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/net/bounded_parser.h"
#include "lib/net/http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace net = kestrova::lib::net;
namespace json = kestrova::lib::json;
using tcp = asio::ip::tcp;

constexpr const char* kAuthorize = "/api/policy/v1/authorize/tool-calls";
constexpr const char* kReplayed[] = {kAuthorize, "/api/policy/v1/audit/tool-call",
                                     "/api/proxy/v1/local-tool-dlp/tool-input",
                                     "/api/proxy/v1/local-tool-dlp/tool-output"};

bool Replayed(const std::string& path) {
  for (const char* p : kReplayed) {
    if (path == p) return true;
  }
  return false;
}

class Standin {
 public:
  Standin(std::string ca_file, int fake_port)
      : fake_port_(fake_port),
        client_(net::ClientOptions{.timeout = std::chrono::seconds(60),
                                   .ca_file = std::move(ca_file),
                                   .proxy = std::string()}) {}

  net::Response Answer(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string host(req[http::field::host]);
    const bool replay = req.method() == http::verb::post && Replayed(path);
    if (replay) {
      std::lock_guard lock(mu_);
      auto it = recorded_.find(host + path);
      if (it != recorded_.end()) return Fill(path, req.body(), it->second);
    }
    net::Response res = Forward(req, host, target);
    if (replay && res.status == 200) {
      std::lock_guard lock(mu_);
      recorded_.emplace(host + path, res);
    }
    return res;
  }

 private:
  // The recorded reply for this request: an authorize reply answers its
  // calls by their request ids.
  net::Response Fill(const std::string& path, const std::string& body,
                     const net::Response& recorded) {
    if (path != kAuthorize) return recorded;
    auto sent = json::Parse(body);
    auto reply = json::Parse(recorded.body);
    if (!sent || !reply || !sent->contains("calls") || !reply->contains("decisions")) {
      return recorded;
    }
    json::Value& decisions = (*reply)["decisions"];
    const json::Value& calls = (*sent)["calls"];
    if (!decisions.is_array() || decisions.empty() || !calls.is_array()) return recorded;
    json::Value out = json::Value::array();
    for (const json::Value& call : calls) {
      json::Value d = decisions[0];
      d["request_id"] = call.value("request_id", "");
      d["decision_id"] = fmt::format("dec-standin-{}", ++decision_ids_);
      out.push_back(std::move(d));
    }
    (*reply)["decisions"] = std::move(out);
    net::Response res = recorded;
    res.body = json::Marshal(*reply).value_or(recorded.body);
    return res;
  }

  net::Response Forward(const http::request<http::string_body>& req, const std::string& host,
                        const std::string& target) {
    std::string name = host.substr(0, host.rfind(':'));
    net::Request out{.method = std::string(req.method_string()),
                     .url = fmt::format("https://{}:{}{}", name, fake_port_, target),
                     .body = req.body()};
    for (const auto& f : req) {
      const auto n = f.name();
      if (n == http::field::host || n == http::field::content_length ||
          n == http::field::connection) {
        continue;
      }
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    auto res = client_.Do(kestrova::lib::base::Context::Background(), out);
    if (!res) {
      return net::Response{.status = 502, .body = res.error().Message()};
    }
    return std::move(*res);
  }

  int fake_port_;
  net::Client client_;
  std::mutex mu_;
  std::map<std::string, net::Response> recorded_;  // by host and path
  std::atomic<uint64_t> decision_ids_{0};
};

void ServeConnection(tcp::socket socket, ssl::context& tls, Standin& standin) {
  beast::error_code ec;
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    net::BoundedParser<true> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    net::Response answer = standin.Answer(req);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    for (const net::Header& h : answer.headers) {
      std::string lower = h.name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
          lower == "keep-alive") {
        continue;
      }
      res.insert(h.name, h.value);
    }
    res.body() = std::move(answer.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  stream.shutdown(ec);
}

// One connection; whatever it throws (a forwarded header longer than the
// serializer holds) ends that connection, not the process.
void Serve(tcp::socket socket, ssl::context& tls, Standin& standin) {
  try {
    ServeConnection(std::move(socket), tls, standin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_platform: connection: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <cert.pem> <key.pem> <ca.pem> <fake port>\n", argv[0]);
    return 2;
  }
  try {
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(argv[1]);
    tls.use_private_key_file(argv[2], ssl::context::pem);
    Standin standin(argv[3], std::atoi(argv[4]));
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%d\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    // A thread per connection, as long as the gateway keeps it; the
    // process ends by a signal, so the threads are kept and never joined.
    std::vector<std::thread> connections;
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      socket.set_option(tcp::no_delay(true));
      connections.emplace_back(
          [s = std::move(socket), &tls, &standin]() mutable { Serve(std::move(s), tls, standin); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_platform: %s\n", e.what());
    return 1;
  }
}
