// The event catalogue: which event types exist, whether each is an observation or an event, what it
// is about, whether a subject and a raw payload may travel with it, and which typed, classified fields
// it carries.
//
// The catalogue is the agent's privacy gate: a field it does not declare, or declares prohibited, never
// reaches an envelope (see convert.h). ParseCatalogue reads and validates a catalogue document strictly;
// VEXA() returns the catalogue compiled into the program. A Catalogue is never changed after parsing, so
// any number of threads may read one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vexa::ueu {

// The catalogue an envelope follows, named by id and version.
struct CatalogueRef {
  std::string ID;
  std::string Version;
};

// One declared field: its type ("string", "boolean", "integer", "timestamp", "string_list") and its
// classification (empty, "operational", "evidence_metadata" or "security_sensitive").
struct FieldSpec {
  std::string Type;
  std::string Classification;
};

struct EventType {
  std::string Class;       // "observation" or "event"
  std::string ObjectType;  // copied into every envelope
  std::string Summary;     // display template for readers; no rule uses it
  std::string Subject;     // "forbidden", "optional" or "required"
  std::string Payload;     // "forbidden", "optional" or "required"
  // Policy for fields the type does not declare: empty or "reject" refuses them, "scalar_string"
  // accepts them as strings.
  std::string AdditionalFacts;
  std::string AdditionalAttributes;
  std::map<std::string, FieldSpec> Facts;       // fields of an observation
  std::map<std::string, FieldSpec> Attributes;  // fields of an event
  std::vector<std::string> Prohibited;          // names that are always removed
};

struct Catalogue {
  CatalogueRef Ref;
  std::map<std::string, EventType> EventTypes;

  // The event type of that name, or "UEU_EVENT_TYPE_UNKNOWN: <name>".
  base::Result<EventType> Type(std::string_view name) const;
  // The same lookup without a copy; nullptr when absent.
  const EventType* Find(std::string_view name) const;
};

// ParseCatalogue reads a catalogue document: one JSON object with the optional members "catalogue"
// (id, version, description), "classifications" (name to prose) and "event_types" (name to event type).
// Only the first JSON value of the document is read. Members the shape does not name fail the whole
// document, anywhere in it; a JSON null reads as an empty value. The catalogue is then validated:
//   "catalogue needs an id, a version and event types"
//   "invalid event type %q"                       name is not 2 to 5 dot-separated lower-case segments
//   "%s: class must be observation or event"
//   "%s: unknown additional field policy"         not empty, "reject" or "scalar_string"
//   "%s: invalid field %q"                        field name does not match fieldName
//   "%s.%s: unknown type"
//   "%s.%s: classification cannot be sent"        personal data, secrets or an unknown word
//   "%s: subject and payload must be forbidden, optional or required"
// Event types are checked in byte order of their names, facts before attributes, fields in byte order.
base::Result<Catalogue> ParseCatalogue(std::string_view document);

// VEXA parses the embedded catalogue on every call. The embedded document is valid; should parsing ever
// fail, the program stops with "embedded catalogue: " and the error.
Catalogue VEXA();

// The embedded catalogue document, as compiled into the program.
extern const std::string_view kEmbeddedCatalogue;

// Whole-string patterns: an event-type name is 2 to 5 dot-separated segments, each a lower-case ASCII
// letter followed by lower-case letters, digits or underscores; a field name (the fieldName pattern)
// is 1 to 64 characters, a lower-case letter followed by lower-case letters, digits, underscores or dots.
bool ValidEventTypeName(std::string_view name);
bool ValidFieldName(std::string_view name);

}  // namespace vexa::ueu
