#pragma once
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

namespace voice {

// Knowledge excerpts of the project for one spoken question, framed for the
// voice model to read aloud. Never fails: every problem gives a text
// addressed to the model.
Task<std::string> ask_knowledge(App& app, std::string project_id, std::string question);

}  // namespace voice
}  // namespace quenza
