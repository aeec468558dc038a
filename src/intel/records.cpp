// The context-intelligence records as the page reads them.
#include "intel/context_intel.hpp"

namespace quenza {

// Turns the records into JSON objects with camelCase keys, and an ingest outcome also into the
// shorter notice that other subsystems receive. An outcome nests the JSON of its item, topic and
// link, so a key changed in one of those shows up there too. Absent values follow two conventions:
// an item's optional fields are written as null, while the optional parts of links and outcomes
// leave their key out.
Json KnowledgeContext::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  o["name"] = name;
  o["aliases"] = aliases;
  o["summary"] = summary;
  o["status"] = status;
  o["artifactCount"] = artifact_count;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

Json KnowledgeArtifact::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  // The key is present even without a project, so a reader tests for null and not for a missing
  // key.
  o["projectId"] = json_or_null(project_id);
  o["kind"] = kind;
  o["title"] = title;
  o["sourcePath"] = json_or_null(source_path);
  o["contentPreview"] = content_preview;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

Json ContextLink::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  o["contextId"] = context_id;
  o["artifactId"] = artifact_id;
  o["score"] = score;
  o["linkSource"] = link_source;
  o["status"] = status;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  // The two names are extras beside the ids; without a value the key is left out entirely.
  if (context_name) o["contextName"] = *context_name;
  if (artifact_title) o["artifactTitle"] = *artifact_title;
  return o;
}

Json MatchEvent::to_json() const {
  Json o = Json::object();
  o["linkId"] = link_id;
  o["contextId"] = context_id;
  o["contextName"] = context_name;
  o["artifactId"] = artifact_id;
  o["artifactTitle"] = artifact_title;
  o["score"] = score;
  return o;
}

Json IngestOutcome::to_json() const {
  Json o = Json::object();
  o["artifact"] = artifact.to_json();
  o["decision"] = decision;
  o["score"] = score;
  if (context) o["context"] = context->to_json();
  if (link) o["link"] = link->to_json();
  o["message"] = message;
  return o;
}

IngestNotice IngestOutcome::notice() const {
  // Only the item's title and the topic's name are carried over, no ids; the topic name stays
  // unset when the outcome has no topic.
  IngestNotice n;
  n.decision = decision;
  n.message = message;
  n.score = score;
  n.title = artifact.title;
  if (context) n.context_name = context->name;
  return n;
}
}  // namespace quenza
