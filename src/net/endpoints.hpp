#pragma once
#include <string>

namespace quenza::net {

// Base addresses of the outside services, without a trailing slash. Each has
// the service's public endpoint as default and an environment override, so
// tests and local set-ups can point it at a loopback server:
//   QUENZA_OPENAI_BASE_URL     https://api.openai.com
//   QUENZA_ANTHROPIC_BASE_URL  https://api.anthropic.com
//   QUENZA_GOOGLE_BASE_URL     https://generativelanguage.googleapis.com
//   QUENZA_TAVILY_BASE_URL     https://api.tavily.com
//   QUENZA_MARKET_BASE_URL     https://query1.finance.yahoo.com
//   QUENZA_REALTIME_URL        wss://api.openai.com
//   QUENZA_DOWNLOAD_URL        https://quenza.app
//   QUENZA_MODEL_HUB_URL       https://huggingface.co
struct Endpoints {
  std::string openai;
  std::string anthropic;
  std::string google;
  std::string tavily;
  std::string market;
  std::string realtime;
  std::string download;
  std::string model_hub;
};

// The addresses, read from the environment on first use and kept for the
// life of the process. A blank override counts as unset.
Endpoints endpoints();

}  // namespace quenza::net
