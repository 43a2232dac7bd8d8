// vorna_call: one call of the management API, the request and the reply as
// JSON with the field names of the schema. scripts/call runs it; its usage
// is that script's.
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/api/client/enum_names.h"
#include "vornaserver/api/client/item_failures.h"
#include "vornaserver/api/client/rpc_catalogue.h"
#include "vornaserver/api/client/server_wait.h"
#include "vornaserver/api/client/status_code_name.h"
#include "vornaserver/api/client/unary_call.h"

namespace {

using namespace vorna::client;
namespace protobuf = google::protobuf;

// Used only when no --port, no --address and no nonempty VORNA_API_ADDRESS gives an address.
constexpr const char* kDefaultAddress = "127.0.0.1:50056";
constexpr const char* kUsage =
    "usage: scripts/call [--port PORT | --address HOST:PORT] [--timeout SECONDS] [--root ROOT] RPC [JSON-REQUEST]\n"
    "       scripts/call --list\n";
constexpr const char* kHelp =
    "Calls one rpc of the server's management API and prints the reply as JSON.\n"
    "\n"
    "  RPC                  the rpc's name, e.g. Version (--list shows them)\n"
    "  JSON-REQUEST         the request as JSON (default: an empty request)\n"
    "  --address HOST:PORT  the server (default: $VORNA_API_ADDRESS, else 127.0.0.1:50056)\n"
    "  --port PORT          the server's port on 127.0.0.1\n"
    "  --timeout SECONDS    how long to wait for the server and its reply (default: 10,\n"
    "                       at most 86400)\n"
    "  --root ROOT          the server's root, whose lock shows a server still starting\n"
    "                       (default: $VORNA_ROOT)\n"
    "  --list               lists the rpcs and ends\n";

// Exit codes: the call or one of the items it acted on failed, or no server
// answers; the command line or the request cannot be used.
constexpr int kCallFailed = 1;
constexpr int kUnusable = 2;

// Upper bound for --timeout, one day in seconds; parse rejects anything above it.
constexpr double kLongestTimeoutSeconds = 86400;

// parse fills this in one pass over argv, and run only reads it.
struct Arguments {
  std::optional<std::string> address;
  std::optional<std::string> port;
  std::optional<std::string> root;
  double timeout_seconds = 10.0;
  bool list = false;
  bool help = false;
  std::optional<std::string> rpc;
  // An empty JSON object, so a call without JSON-REQUEST sends the input message with no fields
  // set.
  std::string request = "{}";
};

// Prints the usage text and the reason to standard error and returns kUnusable, so each caller can
// return its result directly.
int usage_error(const std::string& what) {
  std::cerr << kUsage << "scripts/call: " << what << "\n";
  return kUnusable;
}

bool is_port(std::string_view text) {
  // Checking length and digits first keeps std::stoi from throwing. Five digits allow up to 99999,
  // so "65536" passes here and fails only the final comparison.
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(std::string(text)) <= 65535;
}

// Options may stand anywhere; "--name value" and "--name=value" alike.
// 0, or the exit code of a command line that cannot be used.
int parse(int argc, char** argv, Arguments* out) {
  // Counts the non-option words taken so far: the first is the rpc, the second the request.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::optional<std::string> attached;
    // Only words starting with "--" split at '='. For example, "--port=8080" becomes the word
    // "--port" with attached value "8080".
    if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
      attached = word.substr(word.find('=') + 1);
      word.resize(word.find('='));
    }
    // An attached value wins. Otherwise the lambda consumes the next argv word by advancing i, so
    // that word is not read again as positional, even if it starts with "--".
    auto value = [&]() -> std::optional<std::string> {
      if (attached) return attached;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (word == "-h" || word == "--help") {
      out->help = true;
    } else if (word == "--list") {
      out->list = true;
    } else if (word == "--address" || word == "--port" || word == "--timeout" || word == "--root") {
      const auto given = value();
      if (!given) return usage_error(word + " needs a value");
      if (word == "--address") {
        out->address = *given;
      } else if (word == "--root") {
        out->root = *given;
      } else if (word == "--port") {
        if (!is_port(*given)) return usage_error("the port is a number up to 65535, not " + *given);
        out->port = *given;
      } else {
        char* end = nullptr;
        // The whole text must convert: end left at the start means no number, and a nonzero *end
        // means trailing characters, as in "5s". The negated comparisons also reject NaN, which
        // fails both tests.
        out->timeout_seconds = std::strtod(given->c_str(), &end);
        // Bounded, so that the deadline it makes is a time the clock can hold.
        if (end == given->c_str() || *end != '\0' || !(out->timeout_seconds > 0) ||
            !(out->timeout_seconds <= kLongestTimeoutSeconds)) {
          return usage_error("the timeout is a number of seconds above 0, up to a day (86400), not " + *given);
        }
      }
    } else if (word.size() > 1 && word[0] == '-') {
      return usage_error("unknown option " + word);
    } else if (positional == 0) {
      out->rpc = word;
      ++positional;
    } else if (positional == 1) {
      out->request = word;
      ++positional;
    } else {
      return usage_error("one rpc and one request at most; " + word + " is a third argument");
    }
  }
  // Checked after the loop, so the order in which the two options appear does not matter.
  if (out->address && out->port) return usage_error("--address and --port exclude each other");
  return 0;
}

std::string server_address(const Arguments& arguments) {
  // --port takes precedence over --address, though parse has already rejected having both.
  if (arguments.port) return "127.0.0.1:" + *arguments.port;
  if (arguments.address) return *arguments.address;
  const char* set = std::getenv("VORNA_API_ADDRESS");
  // An empty VORNA_API_ADDRESS counts as unset.
  return set != nullptr && *set != '\0' ? set : kDefaultAddress;
}

std::optional<std::string> server_root(const Arguments& arguments) {
  // An empty --root falls back to VORNA_ROOT, and to no root when that is also unset or empty.
  if (arguments.root && !arguments.root->empty()) return arguments.root;
  const char* set = std::getenv("VORNA_ROOT");
  if (set != nullptr && *set != '\0') return std::string(set);
  return std::nullopt;
}

// Default stream formatting, so 10 prints as "10 s" and 0.5 as "0.5 s".
std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

// Connects to the server, or says on standard error why not (and false).
bool reach_server(grpc::Channel& channel, const std::string& address, const Arguments& arguments,
                  std::chrono::system_clock::time_point deadline) {
  const std::optional<std::string> root = server_root(arguments);
  // Records whether wait_for_server ever reported a server still starting on the root; this picks
  // the message after a timeout.
  bool waited = false;
  // Shared by the waiting notice and the kListensElsewhere message; the PID is printed only when
  // the lock holder has one.
  const auto server_on_root = [&](const LockHolder& holder) {
    std::cerr << "the server on " << *root;
    if (holder.pid) std::cerr << " (PID " << *holder.pid << ")";
  };
  const ServerWaitResult result =
      wait_for_server(channel, address, deadline, root, [&](const LockHolder& holder) {
        waited = true;
        std::cerr << "scripts/call: waiting for ";
        server_on_root(holder);
        std::cerr << " to listen on " << address << std::endl;
      });
  // Only kConnected returns true. Every other outcome prints its reason here, except kTimedOut,
  // which breaks to the messages below.
  switch (result.outcome) {
    case ServerWait::kConnected:
      return true;
    case ServerWait::kNothingListens:
      std::cerr << "scripts/call: nothing listens on " << address
                << "; is the server running? scripts/run starts it\n";
      return false;
    case ServerWait::kListensElsewhere:
      std::cerr << "scripts/call: nothing listens on " << address << "; ";
      server_on_root(*result.holder);
      std::cerr << " listens on " << *result.holder->address << "\n";
      return false;
    case ServerWait::kEndedWithoutListening:
      std::cerr << "scripts/call: the server on " << *root << " ended without listening on " << address << "\n";
      return false;
    case ServerWait::kTimedOut:
      break;
  }
  if (waited) {
    std::cerr << "scripts/call: the server on " << *root << " did not listen on " << address << " within "
              << seconds_text(arguments.timeout_seconds) << "\n";
  } else {
    // Told apart from the server's own answers, which may be UNAVAILABLE too.
    std::cerr << "scripts/call: no server answers on " << address << " (scripts/run starts one)\n";
  }
  return false;
}

// The reply as JSON: every field, set or not, under its schema name, indented by two.
std::optional<std::string> reply_text(const protobuf::Message& reply) {
  protobuf::util::JsonPrintOptions options;
  // Fields left at their defaults are printed too, and names stay as written in the schema rather
  // than in lowerCamelCase.
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string compact;
  if (!protobuf::util::MessageToJsonString(reply, &compact, options).ok()) return std::nullopt;
  // Re-parsed as ordered_json so reindenting keeps protobuf's field order. nullptr and false make
  // a parse failure a discarded value instead of an exception.
  const auto parsed = nlohmann::ordered_json::parse(compact, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // With the replace handler, invalid UTF-8 is written as U+FFFD instead of throwing.
  return parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run(const Arguments& arguments) {
  // Help and list are answered before the rpc is checked, so neither needs an rpc; help wins when
  // both are given.
  if (arguments.help) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  if (arguments.list) {
    for (const std::string& name : rpc_names()) std::cout << name << "\n";
    return 0;
  }
  if (!arguments.rpc) return usage_error("which rpc? (--list shows them)");
  const std::string& name = *arguments.rpc;

  const protobuf::MethodDescriptor* method = find_rpc(name);
  if (method == nullptr) {
    std::cerr << "scripts/call: unknown rpc '" << name << "' (--list shows them)\n";
    return kUnusable;
  }
  // Only unary rpcs are supported, because the call below sends one request and reads one reply.
  if (method->client_streaming() || method->server_streaming()) {
    std::cerr << "scripts/call: " << name << " is a stream; this script makes single calls\n";
    return kUnusable;
  }

  protobuf::MessageFactory* factory = protobuf::MessageFactory::generated_factory();
  // A fresh instance of the generated input type, reached through the method's descriptor, so no
  // per-rpc code is needed.
  std::unique_ptr<protobuf::Message> request(factory->GetPrototype(method->input_type())->New());
  if (const auto parsed = protobuf::util::JsonStringToMessage(arguments.request, request.get());
      !parsed.ok()) {
    // On failure, the text is read again as plain JSON to look for an unknown enum name. That
    // message is preferred to protobuf's own.
    const auto json = nlohmann::json::parse(arguments.request, nullptr, false);
    if (const auto unknown = unknown_enum_name(json, *method->input_type())) {
      std::cerr << "scripts/call: " << *unknown << "\n";
      return kUnusable;
    }
    std::cerr << "scripts/call: the request is not a " << method->input_type()->name() << ": "
              << parsed.message() << "\n";
    return kUnusable;
  }
  std::string request_bytes;
  // The request travels as serialized bytes, passed to unary_call together with the rpc's path.
  request->SerializeToString(&request_bytes);

  const std::string address = server_address(arguments);
  // The timeout in seconds is converted to the system clock's duration; parse's one-day bound
  // keeps this sum representable. One deadline covers both waiting for the server and the call
  // itself.
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(arguments.timeout_seconds));
  const auto channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), call_channel_arguments());
  // An unreachable server exits with kCallFailed, not kUnusable: the command line was fine.
  if (!reach_server(*channel, address, arguments, deadline)) return kCallFailed;
  std::string reply_bytes;
  const grpc::Status status = unary_call(channel, rpc_path(*method), request_bytes, deadline, &reply_bytes);
  if (!status.ok()) {
    std::cerr << "scripts/call: " << name << " failed: " << status_code_name(status.error_code()) << ": "
              << status.error_message() << "\n";
    return kCallFailed;
  }
  std::unique_ptr<protobuf::Message> reply(factory->GetPrototype(method->output_type())->New());
  // A reply that fails to parse or to print as JSON gets the same message and exit code.
  const auto text = reply->ParseFromString(reply_bytes) ? reply_text(*reply) : std::nullopt;
  if (!text) {
    std::cerr << "scripts/call: the reply of " << name << " is no " << method->output_type()->name() << "\n";
    return kCallFailed;
  }
  // The reply goes to standard output before any item failures are reported, so it is complete
  // even when the exit code is 1.
  std::cout << *text << std::endl;
  // The call as a whole succeeded; some of the items it acted on may not have.
  const std::vector<ItemFailure> failures = failed_items(*reply);
  for (const ItemFailure& failure : failures) {
    std::cerr << "scripts/call: " << name << " failed for " << failure.item << ": "
              << numbered_status_code(failure.code) << ": " << failure.message << "\n";
  }
  // Exit 0 only when the call succeeded and no item failed.
  return failures.empty() ? 0 : kCallFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  // A nonzero result from parse is an exit code, and run is reached only with a usable command
  // line.
  if (const int unusable = parse(argc, argv, &arguments); unusable != 0) return unusable;
  return run(arguments);
}
