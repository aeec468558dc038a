/*
 * Brings up the workers and the bridge before the socket connects, as the client needs the bound
 * port and secret.
 */
#include "support/listening_page.hpp"

namespace quenza::testing {

ListeningPage::ListeningPage(App& app, const std::vector<std::string>& events) : m_server(app) {
  Runtime::get().start_workers();
  m_server.bind();
  m_server.start();
  m_socket = BridgeClient(m_server.port(), m_server.secret()).connect_events();
  for (const std::string& name : events) m_socket->listen(name);
}

}  // namespace quenza::testing
