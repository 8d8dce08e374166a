// zarvek-maker-service: the reference maker service (version API, reporting
// endpoints, package hosting) for development, demos and tests.
// Usage: see PrintUsage and service/README.md.
#include "http_util.h"
#include "key_set.h"
#include "request_store.h"
#include "service_context.h"
#include "service_state.h"
#include "test_ca.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace zarvek::service {
namespace {

// 64 MiB, the largest request body either server takes; httplib refuses a larger one with 413.
constexpr std::size_t kMaxPayload = 64 * 1024 * 1024;

// Command-line settings with their defaults. `endpoint` and `event` are read by Dump, the ports,
// host and file settings by Serve, and stateDir by both. An empty packageDir is filled in by
// ParseOptions.
struct Options {
  std::string command = "serve";
  std::string stateDir = "zarvek-service-state";
  std::string deployment = ZARVEK_DEFAULT_DEPLOYMENT;
  std::string configFile;
  std::string packageDir;
  std::string host = "127.0.0.1";
  int httpsPort = 0;
  int httpPort = 0;
  std::string endpoint;
  std::string event;
};

void PrintUsage() {
  std::cout
      << "usage: zarvek-maker-service [serve] [options]\n"
         "       zarvek-maker-service dump --state-dir DIR [--endpoint PATH] [--event NAME]\n"
         "options:\n"
         "  --state-dir DIR     state folder: test CA, certificates, requests.db (default "
         "./zarvek-service-state)\n"
         "  --deployment FILE   deployment file with the keys and the event-log IV\n"
         "  --config FILE       JSON scenario: releases, faults, keys, skewSeconds, limits\n"
         "  --package-dir DIR   folder served under /dl/ (default STATE/packages)\n"
         "  --host ADDR         loopback address to listen on (default 127.0.0.1)\n"
         "  --https-port N      HTTPS port, 0 = any free port (default 0)\n"
         "  --http-port N       plain HTTP port, 0 = any free port (default 0)\n";
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  int i = 1;
  // The command is optional and must come first: "dump --event x" selects dump, while "--host ::1"
  // keeps serve.
  if (i < argc && argv[i][0] != '-') o->command = argv[i++];
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help returns at once, before the command check below, which would refuse "help".
    if (arg == "--help" || arg == "-h") {
      o->command = "help";
      return true;
    }
    if (i + 1 >= argc) {
      *error = "option " + arg + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like, so "--host --event" sets the host to
    // "--event".
    const std::string value = argv[++i];
    try {
      if (arg == "--state-dir") o->stateDir = value;
      else if (arg == "--deployment") o->deployment = value;
      else if (arg == "--config") o->configFile = value;
      else if (arg == "--package-dir") o->packageDir = value;
      else if (arg == "--host") o->host = value;
      else if (arg == "--https-port") o->httpsPort = std::stoi(value);
      else if (arg == "--http-port") o->httpPort = std::stoi(value);
      else if (arg == "--endpoint") o->endpoint = value;
      else if (arg == "--event") o->event = value;
      else {
        *error = "unknown option " + arg;
        return false;
      }
    } catch (...) {
      *error = "option " + arg + " needs a number";
      return false;
    }
  }
  if (o->command != "serve" && o->command != "dump") {
    *error = "unknown command " + o->command;
    return false;
  }
  // Done after the loop so the order of options does not matter: "--state-dir s" gives
  // "s/packages" wherever it stands.
  if (o->packageDir.empty()) o->packageDir = o->stateDir + "/packages";
  return true;
}

int Dump(const Options& o) {
  RequestStore store;
  std::string error;
  if (!store.Open(o.stateDir + "/requests.db", true, &error)) {
    std::cerr << "zarvek-maker-service: " << error << "\n";
    return 1;
  }
  const auto records = store.Query(o.endpoint, o.event, 0, &error);
  // An empty result is a valid answer, so failure is read from `error`, before anything is
  // printed.
  if (!error.empty()) {
    std::cerr << "zarvek-maker-service: " << error << "\n";
    return 1;
  }
  for (const auto& r : records) {
    // One record per line. The replace handler keeps a stored byte that is not UTF-8 from throwing
    // halfway through the output.
    std::cout << r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return 0;
}

bool IsLoopbackAddress(const std::string& host) {
  in_addr v4{};
  return (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
         host == "::1";
}

bool LoadScenario(const Options& o, ServiceState& state, std::string* error) {
  if (o.configFile.empty()) return true;
  std::ifstream in(o.configFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open is still visible in the stream's state after the copy above.
  if (!in) {
    *error = "cannot read config " + o.configFile;
    return false;
  }
  const auto config = nlohmann::json::parse(text.str(), nullptr, false);
  // Only syntax is checked here; JSON of the wrong shape is left for ApplyConfig to judge.
  if (config.is_discarded()) {
    *error = "config " + o.configFile + " is not JSON";
    return false;
  }
  if (!state.ApplyConfig(config, error)) {
    *error = "config " + o.configFile + ": " + *error;
    return false;
  }
  return true;
}

void Configure(httplib::Server& server, ServiceContext& ctx, const std::string& scheme) {
  // Faulty downloads sleep inside their pool thread, so a slow or stalled one holds one of the 32
  // until it ends. httplib owns and deletes the pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_payload_max_length(kMaxPayload);
  TrackRequests(server, ctx);
  // httplib runs the first matching handler in order of registration, so a broad pattern placed
  // early would hide later ones. Control endpoints exist on the plain HTTP server only.
  if (scheme == "http") RegisterControlEndpoints(server, ctx);
  RegisterPackageHost(server, ctx, scheme);
  RegisterApiEndpoints(server, ctx, scheme);
  RegisterCatchAll(server, ctx, scheme);
}

// Runs the service until a stop signal. Keys come first because the state is built from them and
// the scenario is applied on top. The servers' handlers refer to ctx, which points at state and
// store, so these locals must outlive both listening threads.
int Serve(const Options& o) {
  auto fail = [](const std::string& message) {
    std::cerr << "zarvek-maker-service: " << message << "\n";
    return 1;
  };
  if (!IsLoopbackAddress(o.host)) return fail("--host must be a loopback address");
  std::error_code ec;
  std::filesystem::create_directories(o.stateDir + "/uploads", ec);
  std::filesystem::create_directories(o.packageDir, ec);
  std::string error;
  KeySet keys;
  if (!LoadDeploymentKeys(o.deployment, &keys, &error)) return fail(error);
  ServiceState state(keys);
  if (!LoadScenario(o, state, &error)) return fail(error);
  TestCertificates certs;
  if (!EnsureTestCertificates(o.stateDir, &certs, &error)) return fail(error);
  RequestStore store;
  if (!store.Open(o.stateDir + "/requests.db", false, &error)) return fail(error);

  ServiceContext ctx;
  ctx.state = &state;
  ctx.store = &store;
  ctx.packageDir = std::filesystem::absolute(o.packageDir, ec).string();
  ctx.uploadDir = std::filesystem::absolute(o.stateDir + "/uploads", ec).string();

  httplib::SSLServer https(certs.serverCertFile.c_str(), certs.serverKeyFile.c_str());
  httplib::Server http;
  if (!https.is_valid()) return fail("cannot load the server certificate");
  // Answers are small and written in pieces; without this every request waits
  // for delayed acknowledgements.
  https.set_tcp_nodelay(true);
  http.set_tcp_nodelay(true);
  Configure(https, ctx, "https");
  Configure(http, ctx, "http");
  // Binding is separate from listening so that the real port is known before requests are served.
  // A failed bind gives -1 in either branch, which the check below catches.
  ctx.httpsPort = o.httpsPort == 0 ? https.bind_to_any_port(o.host)
                                   : (https.bind_to_port(o.host, o.httpsPort) ? o.httpsPort : -1);
  ctx.httpPort = o.httpPort == 0 ? http.bind_to_any_port(o.host)
                                 : (http.bind_to_port(o.host, o.httpPort) ? o.httpPort : -1);
  if (ctx.httpsPort <= 0 || ctx.httpPort <= 0) return fail("cannot listen on the requested ports");

  // listen_after_bind blocks until stop is called, so each server needs its own thread.
  std::thread httpsThread([&] { https.listen_after_bind(); });
  std::thread httpThread([&] { http.listen_after_bind(); });
  const nlohmann::json ready = {
      {"httpsPort", ctx.httpsPort},
      {"httpPort", ctx.httpPort},
      {"httpsBase", "https://localhost:" + std::to_string(ctx.httpsPort)},
      {"httpBase", "http://127.0.0.1:" + std::to_string(ctx.httpPort)},
      {"caFile", std::filesystem::absolute(certs.caCertFile, ec).string()},
      {"packageDir", ctx.packageDir},
      {"stateDir", std::filesystem::absolute(o.stateDir, ec).string()}};
  // A single line, flushed by endl, so a parent process reading a pipe learns the ports at once.
  std::cout << "zarvek-maker-service ready " << ready.dump() << std::endl;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Set before stopping the servers: a download sleeping in a fault checks this flag about every
  // 20 ms and gives up, whereas the joins would otherwise wait for a long stall to finish.
  ctx.stopping = true;
  https.stop();
  http.stop();
  // Both threads must end before the servers, ctx and store are destroyed on return.
  httpsThread.join();
  httpThread.join();
  return 0;
}

}  // namespace
}  // namespace zarvek::service

int main(int argc, char** argv) {
  using namespace zarvek::service;
  // Stop signals are taken by sigwait in Serve; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must run before any thread starts. A thread with these signals unblocked could take one and
  // end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  std::string error;
  // Exit status 2 means a bad command line; Dump and Serve return 1 when they fail at their work.
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "zarvek-maker-service: " << error << "\n";
    PrintUsage();
    return 2;
  }
  if (options.command == "help") {
    PrintUsage();
    return 0;
  }
  // ParseOptions lets only serve, dump and help through, so what remains here is serve.
  return options.command == "dump" ? Dump(options) : Serve(options);
}
