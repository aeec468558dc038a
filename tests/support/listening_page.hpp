#pragma once
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"

namespace quenza::testing {

// The app's events as a page receives them: a bridge on `app` (it takes the
// app's emitter) and one socket of the main window listening to `events`.
class ListeningPage {
 public:
  ListeningPage(App& app, const std::vector<std::string>& events);

  EventClient& socket() { return *m_socket; }
  BridgeServer& server() { return m_server; }

 private:
  BridgeServer m_server;
  std::unique_ptr<EventClient> m_socket;
};

}  // namespace quenza::testing
