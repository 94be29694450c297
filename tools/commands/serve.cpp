// grazel serve: the live editor, a web page with the map's rollups and its
// preview, served on loopback until Ctrl-C.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "tools/commands/command.h"
#include "tools/serve/editor.h"
#include "tools/serve/server.h"

namespace grazel {
namespace {

struct ServeArgs {
  int port = 8765;
  std::string listen = "127.0.0.1";
  int threads = 0;
};

bool IsLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

/// Serves until SIGINT or SIGTERM. The signals are blocked in every thread
/// and taken by one that waits for them, so that stopping runs as ordinary
/// code rather than in a signal handler.
Status Serve(const CommonOptions& common, const ServeArgs& args) {
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  const std::filesystem::path sceneDir =
      common.scene.empty() ? std::filesystem::current_path()
                           : std::filesystem::absolute(common.scene).parent_path();
  Editor editor(host.session, std::move(*host.map), host.time, sceneDir.string(), args.threads);
  host.map.reset();
  EditorServer server(editor);
  if (Status s = server.Bind(args.listen, args.port); !s) return s;
  if (!IsLoopback(args.listen))
    std::cerr << "grazel: warning: listening on " << args.listen
              << ": other machines can reach the editor and change the map\n";

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    for (int signal = 0; !done;) {
      sigwait(&signals, &signal);
      server.Stop();
    }
  });
  std::cout << "grazel: the editor is at " << server.Url() << " (Ctrl-C stops it)" << std::endl;
  server.Run();
  done = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  waiter.join();
  return {};
}

}  // namespace

Command ServeCommand(CLI::App& app, CommonOptions& common) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* cmd = app.add_subcommand("serve", "edit the map live in a web browser");
  AddCommonOptions(*cmd, common,
                   "\nServes a page with the map's rollups and a preview that renders again on "
                   "every change, and the JSON API under /api/ that the page uses (scripts send "
                   "-H 'X-Grazel-Editor: 1' with previews and bakes, as the page does). Open the "
                   "URL printed in a browser on this machine. Writes no file; Ctrl-C stops it.\n"
                   "\nExamples:\n"
                   "  grazel serve\n"
                   "  grazel serve --scene look.json --port 0\n");
  cmd->add_option("--port", args->port, "the port; 0 for a free one")
      ->transform(IntegerIn(0, 65535))
      ->capture_default_str();
  cmd->add_option("--listen", args->listen, "the address to listen on (others than loopback warn)")
      ->type_name("ADDR")
      ->capture_default_str();
  // Previews and a bake may render at once, each on this many threads.
  cmd->add_option("--threads", args->threads, "render threads, at most 256; 0 for one per core")
      ->transform(IntegerIn(0, 256))
      ->capture_default_str();
  return Command{cmd, [&common, args] { return Serve(common, *args); }};
}

}  // namespace grazel
