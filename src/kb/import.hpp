#pragma once
#include <string>

#include "kb/kb.hpp"

namespace quenza {

// Copies the project's shared documents from the clone (synchronised first
// when an address is set) into its memory folder and marks it ready.
// Throws the folder's, the no-shared-docs, the copy's or a record's text.
Task<KbPublishResult> import_kb_docs_to_project(App& app, std::string project_id);

}  // namespace quenza
