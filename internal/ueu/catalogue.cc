/*
 * Turns a JSON catalogue document into a Catalogue in two passes: ReadDocument copies its shape
 * into structs and stops at the first unknown member or wrong kind, then Validate checks the
 * values. The readers leave missing and null members empty, so whether something is required is
 * decided by Validate alone. Errors travel up as Result values through ParseCatalogue, and VEXA
 * turns one into an abort. Find and Type then look names up in the parsed map.
 */
#include "internal/ueu/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/json.h"

namespace vexa::ueu {

namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

// Readers of the document's shape. A missing member or a JSON null leaves the target empty; any other
// wrong kind fails with the path of the offending value.
Result<void> ReadString(const json& obj, const char* name, const std::string& where,
                        std::string* out) {
  const json* v = base::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("json: " + where + "." + name + " must be a string");
  *out = v->get<std::string>();
  return {};
}

// The object at `name`, or nullptr when it is missing or null.
Result<const json*> ReadObject(const json& obj, const char* name, const std::string& where) {
  const json* v = base::FindMember(obj, name);
  // The cast makes this a success that holds a null pointer, so callers test twice: first the
  // Result for an error, then the pointer for absence.
  if (v == nullptr || v->is_null()) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return Fail("json: " + where + "." + name + " must be an object");
  return v;
}

// Reads the "facts" or "attributes" block of one event type. A field whose value is null is kept
// with an empty type, which CheckBlock later refuses as an unknown type, so it is not silently
// dropped.
Result<std::map<std::string, FieldSpec>> ReadFields(const json& et, const char* name,
                                                    const std::string& where) {
  std::map<std::string, FieldSpec> fields;
  auto block = ReadObject(et, name, where);
  if (!block) return Fail(block.error());
  if (*block == nullptr) return fields;
  for (const auto& [fname, fv] : (*block)->items()) {
    std::string path = where + "." + name + "." + fname;
    FieldSpec spec;
    if (!fv.is_null()) {
      if (auto r = base::CheckMembers(fv, {"type", "classification"}, path); !r) return Fail(r.error());
      if (auto r = ReadString(fv, "type", path, &spec.Type); !r) return Fail(r.error());
      if (auto r = ReadString(fv, "classification", path, &spec.Classification); !r) {
        return Fail(r.error());
      }
    }
    fields.emplace(fname, std::move(spec));
  }
  return fields;
}

// A null event type gives an empty EventType; Validate then refuses it, since an empty class is
// not allowed.
Result<EventType> ReadEventType(const std::string& name, const json& v) {
  EventType et;
  if (v.is_null()) return et;
  std::string where = "event_types." + name;
  if (auto r = base::CheckMembers(v,
                                  {"class", "object_type", "summary", "subject", "payload",
                                   "additional_facts", "additional_attributes", "facts",
                                   "attributes", "prohibited"},
                                  where);
      !r) {
    return Fail(r.error());
  }
  // A string member must stand both in the list above and in this table: left out of the list it
  // is refused as unknown, left out of the table it is accepted but never read.
  struct {
    const char* member;
    std::string* target;
  } strings[] = {{"class", &et.Class},
                 {"object_type", &et.ObjectType},
                 {"summary", &et.Summary},
                 {"subject", &et.Subject},
                 {"payload", &et.Payload},
                 {"additional_facts", &et.AdditionalFacts},
                 {"additional_attributes", &et.AdditionalAttributes}};
  for (const auto& s : strings) {
    if (auto r = ReadString(v, s.member, where, s.target); !r) return Fail(r.error());
  }
  auto facts = ReadFields(v, "facts", where);
  if (!facts) return Fail(facts.error());
  et.Facts = std::move(*facts);
  auto attrs = ReadFields(v, "attributes", where);
  if (!attrs) return Fail(attrs.error());
  et.Attributes = std::move(*attrs);
  if (const json* p = base::FindMember(v, "prohibited"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return Fail("json: " + where + ".prohibited must be a list of strings");
    for (const auto& item : *p) {
      // A null item becomes an empty name and keeps its place in the list.
      if (item.is_null()) {
        et.Prohibited.emplace_back();
      } else if (item.is_string()) {
        et.Prohibited.push_back(item.get<std::string>());
      } else {
        return Fail("json: " + where + ".prohibited must be a list of strings");
      }
    }
  }
  return et;
}

Result<Catalogue> ReadDocument(const json& doc) {
  Catalogue cat;
  // An empty Catalogue is not yet an error here; Validate refuses it for its missing id.
  if (doc.is_null()) return cat;
  if (auto r = base::CheckMembers(doc, {"catalogue", "classifications", "event_types"}, "document");
      !r) {
    return Fail(r.error());
  }
  auto head = ReadObject(doc, "catalogue", "document");
  if (!head) return Fail(head.error());
  if (*head != nullptr) {
    const json& h = **head;
    if (auto r = base::CheckMembers(h, {"id", "version", "description"}, "catalogue"); !r) {
      return Fail(r.error());
    }
    std::string description;  // prose for readers; checked for its type, not kept
    if (auto r = ReadString(h, "id", "catalogue", &cat.Ref.ID); !r) return Fail(r.error());
    if (auto r = ReadString(h, "version", "catalogue", &cat.Ref.Version); !r) return Fail(r.error());
    if (auto r = ReadString(h, "description", "catalogue", &description); !r) return Fail(r.error());
  }
  auto classes = ReadObject(doc, "classifications", "document");
  if (!classes) return Fail(classes.error());
  if (*classes != nullptr) {
    // The prose is checked for its type and dropped. The words a field may carry are fixed in
    // CheckBlock, so naming a new one here does not permit it.
    for (const auto& [name, text] : (*classes)->items()) {
      if (!text.is_null() && !text.is_string()) {
        return Fail("json: classifications." + name + " must be a string");
      }
    }
  }
  auto types = ReadObject(doc, "event_types", "document");
  if (!types) return Fail(types.error());
  if (*types != nullptr) {
    for (const auto& [name, v] : (*types)->items()) {
      auto et = ReadEventType(name, v);
      if (!et) return Fail(et.error());
      cat.EventTypes.emplace(name, std::move(*et));
    }
  }
  return cat;
}

// Exact, case-sensitive comparison. An empty value passes only where the list contains "", as for
// policies and classifications but not for classes or field types.
bool OneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

Result<void> CheckBlock(const std::string& type_name, const std::string& policy,
                        const std::map<std::string, FieldSpec>& fields) {
  if (!OneOf(policy, {"", "reject", "scalar_string"})) {
    return Fail(type_name + ": unknown additional field policy");
  }
  for (const auto& [name, spec] : fields) {
    if (!ValidFieldName(name)) return Fail(type_name + ": invalid field " + base::Quote(name));
    if (!OneOf(spec.Type, {"string", "boolean", "integer", "timestamp", "string_list"})) {
      return Fail(type_name + "." + name + ": unknown type");
    }
    // This lists what may be sent. "personal_data" and "authentication_secret" are left out on
    // purpose, so one field carrying either fails the whole catalogue.
    if (!OneOf(spec.Classification, {"", "operational", "evidence_metadata", "security_sensitive"})) {
      return Fail(type_name + "." + name + ": classification cannot be sent");
    }
  }
  return {};
}

// Stops at the first broken rule. Both blocks are checked whatever the class, so an observation
// may declare attributes, but they must be valid too.
Result<void> Validate(const Catalogue& cat) {
  if (cat.Ref.ID.empty() || cat.Ref.Version.empty() || cat.EventTypes.empty()) {
    return Fail("catalogue needs an id, a version and event types");
  }
  for (const auto& [name, et] : cat.EventTypes) {
    if (!ValidEventTypeName(name)) return Fail("invalid event type " + base::Quote(name));
    if (!OneOf(et.Class, {"observation", "event"})) {
      return Fail(name + ": class must be observation or event");
    }
    if (auto r = CheckBlock(name, et.AdditionalFacts, et.Facts); !r) return r;
    if (auto r = CheckBlock(name, et.AdditionalAttributes, et.Attributes); !r) return r;
    if (!OneOf(et.Subject, {"forbidden", "optional", "required"}) ||
        !OneOf(et.Payload, {"forbidden", "optional", "required"})) {
      return Fail(name + ": subject and payload must be forbidden, optional or required");
    }
  }
  return {};
}

}  // namespace

bool ValidEventTypeName(std::string_view name) {
  // Compiled once, on the first call. The group repeats one to four times after the first segment:
  // "a.b" has one repeat, "a.b.c.d.e" four.
  static const RE2 re(R"([a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*){1,4})");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

bool ValidFieldName(std::string_view name) {
  // One letter plus up to 63 more characters. A dot is an ordinary character here, so "a" followed
  // by dots alone matches.
  static const RE2 re(R"([a-z][a-z0-9_.]{0,63})");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// The pointer looks into EventTypes, so it is valid only while this Catalogue lives; do not keep
// one obtained from a temporary such as VEXA().
const EventType* Catalogue::Find(std::string_view name) const {
  auto it = EventTypes.find(std::string(name));
  return it == EventTypes.end() ? nullptr : &it->second;
}

// Returns a copy, so the result may outlive the catalogue it came from.
base::Result<EventType> Catalogue::Type(std::string_view name) const {
  const EventType* et = Find(name);
  if (et == nullptr) return Fail("UEU_EVENT_TYPE_UNKNOWN: " + std::string(name));
  return *et;
}

base::Result<Catalogue> ParseCatalogue(std::string_view document) {
  auto first = base::ParseJsonPrefix(document);
  if (!first) return Fail(first.error());
  // Reading comes before validation, so a document with both kinds of error reports the reader's.
  auto cat = ReadDocument(first->value);
  if (!cat) return Fail(cat.error());
  if (auto r = Validate(*cat); !r) return Fail(r.error());
  return cat;
}

Catalogue VEXA() {
  auto cat = ParseCatalogue(kEmbeddedCatalogue);
  // The signature has no way to return an error, and an empty catalogue would make every lookup
  // fail, so the process ends here.
  if (!cat) {
    std::fprintf(stderr, "embedded catalogue: %s\n", cat.error().message().c_str());
    std::abort();
  }
  return std::move(*cat);
}

}  // namespace vexa::ueu
