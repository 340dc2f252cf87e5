// One MCP session of a benchmark client over its own keep-alive loopback
// connection: blocking HTTP/1.1 POSTs of JSON, answered as JSON (a request
// that sends a notification first would be answered as an event stream,
// which these benchmarks never ask for). The kernel wakes the calling thread
// straight from the arriving answer, so what is timed is the server.
//
// `call` dies on any failure; `try_call` is for benchmarks that break the
// server on purpose and must tell a lost answer from a refused call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/json.h"
#include "plain_inserts.h"

namespace bench {

class McpSession {
 public:
  McpSession(const std::string& port, std::string path = "/mcp")
      : port_(port), path_(std::move(path)), socket_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(socket_, resolver.resolve("127.0.0.1", port_));
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    auto opened = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    session_ = std::string(opened["mcp-session-id"]);
    if (session_.empty()) die("mcp session", "no session: " + opened.body());
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // A tools/call; the result's structured content. Dies unless the call
  // succeeded as a tool.
  tolvarine::Json call(const std::string& tool, const tolvarine::Json& arguments) {
    auto answer = post(call_body(tool, arguments));
    auto parsed = tolvarine::parse_json(answer.body());
    if (answer.result_int() != 200 || !parsed || !parsed->contains("result") ||
        parsed->at("result").value("isError", true)) {
      die("mcp session", tool + " failed: " + answer.body().substr(0, 300));
    }
    return parsed->at("result").at("structuredContent");
  }

  // A ping; dies unless it was answered with an empty result.
  void ping() {
    auto answer = post(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":"ping"})");
    auto parsed = tolvarine::parse_json(answer.body());
    if (answer.result_int() != 200 || !parsed || !parsed->contains("result")) {
      die("mcp session", "ping failed: " + answer.body().substr(0, 300));
    }
  }

  // A tools/call whose answer may never come: the JSON-RPC "result" (a tool
  // result, "isError" included), or none when the connection broke or the
  // answer was not a tool result. A broken session stays broken.
  std::optional<tolvarine::Json> try_call(const std::string& tool, const tolvarine::Json& arguments) {
    if (broken_) return std::nullopt;
    auto answer = try_post(call_body(tool, arguments));
    if (!answer) {
      broken_ = true;
      return std::nullopt;
    }
    auto parsed = tolvarine::parse_json(answer->body());
    if (answer->result_int() != 200 || !parsed || !parsed->contains("result")) return std::nullopt;
    return parsed->at("result");
  }

 private:
  std::string call_body(const std::string& tool, const tolvarine::Json& arguments) {
    const tolvarine::Json request{{"jsonrpc", "2.0"},
                                  {"id", ++id_},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}};
    return tolvarine::compact(request);
  }

  boost::beast::http::response<boost::beast::http::string_body> post(const std::string& body) {
    auto response = try_post(body);
    if (!response) die("mcp session", "cannot send or read: the connection broke");
    return std::move(*response);
  }

  std::optional<boost::beast::http::response<boost::beast::http::string_body>> try_post(const std::string& body) {
    request_.clear();
    request_.append("POST ").append(path_).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(port_).append("\r\n");
    request_.append("Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n");
    if (!session_.empty()) request_.append("mcp-session-id: ").append(session_).append("\r\n");
    request_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(request_), error);
    if (error) return std::nullopt;
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket_, buffer_, response, error);
    if (error) return std::nullopt;
    return response;
  }

  std::string port_;
  std::string path_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string request_;
  std::string session_;
  std::uint64_t id_ = 0;
  bool broken_ = false;
};

}  // namespace bench
