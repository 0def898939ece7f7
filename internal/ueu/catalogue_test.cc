/*
 * Checks the embedded catalogue against hand-written tables, and ParseCatalogue against small
 * documents. The tables repeat the version, policies, prohibited names and field counts, so a
 * change to the embedded document needs a matching change here. The parser tests start from
 * Valid(), apply one change and parse the dumped text, so a failure can be traced to that change.
 * Validation errors are compared in full, reader errors only by their prefix.
 */
#include "internal/ueu/catalogue.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace vexa::ueu {
namespace {

using nlohmann::json;

// Compares every embedded event type with a row. Fields are only counted here; the next test
// samples their names, types and classifications.
TEST(VEXA, EventTypesAsDeclared) {
  Catalogue cat = VEXA();
  EXPECT_EQ(cat.Ref.ID, "vexa");
  EXPECT_EQ(cat.Ref.Version, "2026.10");

  // `additional` and `fields` describe the block that belongs to the class: facts for an
  // observation, attributes for an event.
  struct Row {
    std::string name, cls, object, subject, payload, additional;
    std::vector<std::string> prohibited;
    size_t fields;
  };
  const Row rows[] = {
      {"endpoint.disk_encryption.observed", "observation", "disk_encryption", "forbidden",
       "forbidden", "scalar_string", {"recovery_password", "recovery_key", "key_protector", "passphrase"}, 13},
      {"endpoint.screen_lock.observed", "observation", "screen_lock", "optional", "forbidden",
       "scalar_string", {"password", "screen_saver_path", "username"}, 29},
      {"endpoint.antivirus.observed", "observation", "antivirus", "forbidden", "forbidden",
       "scalar_string", {}, 22},
      {"endpoint.firewall.observed", "observation", "firewall", "forbidden", "forbidden",
       "scalar_string", {}, 16},
      {"endpoint.automatic_updates.observed", "observation", "automatic_updates", "forbidden",
       "forbidden", "scalar_string", {}, 19},
      {"endpoint.session_inventory.observed", "observation", "session_inventory", "forbidden",
       "forbidden", "reject", {"graphical_sessions"}, 1},
      {"software.package.changed", "event", "package", "optional", "optional", "reject", {}, 7},
      {"user.authenticated", "event", "account", "optional", "optional", "reject",
       {"password", "source_address", "username"}, 3},
      {"privileged.action.completed", "event", "command", "optional", "optional", "reject",
       {"command_line", "password", "username"}, 3},
      {"access.denied", "event", "resource", "optional", "optional", "reject", {"username"}, 3},
      {"security.alert.generated", "event", "alert", "optional", "optional", "reject",
       {"source_address", "username"}, 6},
      {"log.line.collected", "event", "log_line", "forbidden", "required", "scalar_string", {}, 3},
      {"evidence.collection.completed", "event", "collection", "forbidden", "forbidden", "reject",
       {}, 8},
      {"evidence.records.discarded", "event", "queue", "forbidden", "forbidden", "reject", {}, 4},
  };
  // Equal sizes, together with a successful lookup of each distinct row name below, mean that
  // table and catalogue hold the same set of types. A new event type fails here until it gets a
  // row.
  EXPECT_EQ(cat.EventTypes.size(), std::size(rows));
  for (const auto& r : rows) {
    auto et = cat.Type(r.name);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(et) << r.name;
    EXPECT_EQ(et->Class, r.cls) << r.name;
    EXPECT_EQ(et->ObjectType, r.object) << r.name;
    EXPECT_EQ(et->Subject, r.subject) << r.name;
    EXPECT_EQ(et->Payload, r.payload) << r.name;
    // Prohibited is a vector, so the order in the document counts as well as the names.
    EXPECT_EQ(et->Prohibited, r.prohibited) << r.name;
    bool observation = r.cls == "observation";
    EXPECT_EQ(observation ? et->AdditionalFacts : et->AdditionalAttributes, r.additional) << r.name;
    // The other block's policy must be absent, which the reader leaves as an empty string.
    // Together with the emptiness check below, this keeps each embedded type to the one block of
    // its class.
    EXPECT_EQ(observation ? et->AdditionalAttributes : et->AdditionalFacts, "") << r.name;
    EXPECT_EQ((observation ? et->Facts : et->Attributes).size(), r.fields) << r.name;
    EXPECT_TRUE((observation ? et->Attributes : et->Facts).empty()) << r.name;
    // Summary templates: observations name component and scope and end with the reason code.
    if (observation) {
      EXPECT_NE(et->Summary.find("{component}"), std::string::npos) << r.name;
      // Compares two booleans: session inventory must not contain {scope}, and each other
      // observation must contain it.
      EXPECT_EQ(et->Summary.find("{scope}") != std::string::npos,
                r.name != "endpoint.session_inventory.observed")
          << r.name;
      EXPECT_TRUE(et->Summary.ends_with("{reason_code}")) << r.name;
    } else {
      EXPECT_NE(et->Summary.find("{attributes."), std::string::npos) << r.name;
    }
  }
  // Find may be dereferenced without a check because the loop has already asserted that this type
  // exists.
  EXPECT_NE(cat.Find("user.authenticated")->Summary.find("{outcome}"), std::string::npos);
}

// Samples single fields. The rows cover all five field types, and unclassified, operational and
// security-sensitive fields.
TEST(VEXA, FieldTypesAndClassifications) {
  Catalogue cat = VEXA();
  struct Row {
    // `type` is the event type's name; `kind` is the expected FieldSpec::Type.
    std::string type, field, kind, classification;
  };
  const Row rows[] = {
      {"endpoint.disk_encryption.observed", "coverage", "string", "operational"},
      {"endpoint.disk_encryption.observed", "key_status", "string", ""},
      {"endpoint.disk_encryption.observed", "enabled", "boolean", ""},
      {"endpoint.disk_encryption.observed", "protection_status", "integer", ""},
      {"endpoint.screen_lock.observed", "lock_paths", "string_list", ""},
      {"endpoint.screen_lock.observed", "sleep_after_dc_seconds", "integer", ""},
      {"endpoint.antivirus.observed", "full_scan_finished", "timestamp", ""},
      {"endpoint.antivirus.observed", "version", "string", "operational"},
      {"endpoint.firewall.observed", "default_zone", "string", "operational"},
      {"endpoint.automatic_updates.observed", "last_install_success", "timestamp", ""},
      {"endpoint.session_inventory.observed", "graphical_session_count", "integer", ""},
      {"software.package.changed", "packages", "string_list", "operational"},
      {"software.package.changed", "transaction_complete", "boolean", ""},
      {"security.alert.generated", "description", "string", "security_sensitive"},
      {"security.alert.generated", "groups", "string_list", ""},
      {"log.line.collected", "parser", "string", "operational"},
      {"evidence.collection.completed", "probes_unavailable", "string_list", ""},
      {"evidence.records.discarded", "last_sequence", "integer", ""},
  };
  for (const auto& r : rows) {
    // The pointer looks into `cat`, which is why the catalogue is held in a local variable for the
    // whole test.
    const EventType* et = cat.Find(r.type);
    ASSERT_NE(et, nullptr);
    // The class decides which block is searched; a field declared in the other block would be
    // reported as missing.
    const auto& block = et->Class == "observation" ? et->Facts : et->Attributes;
    auto it = block.find(r.field);
    ASSERT_NE(it, block.end()) << r.type << "." << r.field;
    EXPECT_EQ(it->second.Type, r.kind) << r.field;
    EXPECT_EQ(it->second.Classification, r.classification) << r.field;
  }
  // The document names all five classifications, even the two that no field may carry.
  auto doc = json::parse(kEmbeddedCatalogue);
  // The raw document is parsed again because ParseCatalogue checks the classifications but does
  // not keep them.
  for (const char* c : {"evidence_metadata", "operational", "personal_data", "authentication_secret",
                        "security_sensitive"}) {
    EXPECT_TRUE(doc["classifications"].contains(c)) << c;
  }
}

// Calling Type on a temporary catalogue is fine, since the Result holds its own copy or error. The
// message must include the name that was asked for.
TEST(Catalogue, TypeOfUnknownName) {
  auto r = VEXA().Type("endpoint.nothing.observed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UEU_EVENT_TYPE_UNKNOWN: endpoint.nothing.observed");
}

// A small valid document that each case changes in one place.
json Valid() {
  // Parsed anew on each call, so one case's changes cannot reach the next. "a.b" has the minimum
  // of two segments, and the attribute members are left out to show that they are optional.
  return json::parse(R"({
    "catalogue": {"id": "test", "version": "1", "description": "d"},
    "classifications": {"operational": "names"},
    "event_types": {
      "a.b": {"class": "observation", "object_type": "o", "summary": "s", "subject": "forbidden",
              "payload": "optional", "additional_facts": "reject",
              "facts": {"x": {"type": "string", "classification": "operational"}},
              "prohibited": ["p"]}
    }
  })");
}

// Each case is well-formed for the readers and breaks one rule of Validate, so the exact message
// shows which rule fired.
TEST(ParseCatalogue, ValidationFailures) {
  struct Case {
    // `name` only labels a failing case; `change` edits the document in place.
    const char* name;
    std::function<void(json&)> change;
    std::string want;  // exact error text
  };
  // One check covers the id, the version and the event types, so four cases share this text. An
  // empty value and a missing one count the same.
  const std::string needs = "catalogue needs an id, a version and event types";
  // Cases that add a second event type copy the valid "a.b" under a bad name, so nothing but the
  // name can be at fault. A missing type reads as an empty string and is therefore reported as
  // unknown. The field name of 65 characters is one over the limit.
  const Case cases[] = {
      {"no event types", [](json& d) { d["event_types"] = json::object(); }, needs},
      {"event types missing", [](json& d) { d.erase("event_types"); }, needs},
      {"empty id", [](json& d) { d["catalogue"]["id"] = ""; }, needs},
      {"no version", [](json& d) { d["catalogue"].erase("version"); }, needs},
      {"one segment", [](json& d) { d["event_types"]["ab"] = d["event_types"]["a.b"]; },
       "invalid event type \"ab\""},
      {"six segments",
       [](json& d) { d["event_types"]["a.b.c.d.e.f"] = d["event_types"]["a.b"]; },
       "invalid event type \"a.b.c.d.e.f\""},
      {"upper case", [](json& d) { d["event_types"]["a.B"] = d["event_types"]["a.b"]; },
       "invalid event type \"a.B\""},
      {"class", [](json& d) { d["event_types"]["a.b"]["class"] = "Event"; },
       "a.b: class must be observation or event"},
      {"policy accept", [](json& d) { d["event_types"]["a.b"]["additional_facts"] = "accept"; },
       "a.b: unknown additional field policy"},
      {"attribute policy",
       [](json& d) { d["event_types"]["a.b"]["additional_attributes"] = "scalar"; },
       "a.b: unknown additional field policy"},
      {"field name", [](json& d) { d["event_types"]["a.b"]["facts"]["X"] = {{"type", "string"}}; },
       "a.b: invalid field \"X\""},
      {"field name too long",
       [](json& d) { d["event_types"]["a.b"]["facts"][std::string(65, 'x')] = {{"type", "string"}}; },
       "a.b: invalid field \"" + std::string(65, 'x') + "\""},
      {"unknown type", [](json& d) { d["event_types"]["a.b"]["facts"]["x"]["type"] = "float"; },
       "a.b.x: unknown type"},
      {"missing type", [](json& d) { d["event_types"]["a.b"]["facts"]["x"].erase("type"); },
       "a.b.x: unknown type"},
      {"attribute type", [](json& d) { d["event_types"]["a.b"]["attributes"]["y"] = json::object(); },
       "a.b.y: unknown type"},
      {"personal data",
       [](json& d) { d["event_types"]["a.b"]["facts"]["x"]["classification"] = "personal_data"; },
       "a.b.x: classification cannot be sent"},
      {"secret",
       [](json& d) {
         // The embedded document defines this word too, yet no field may carry it.
         d["event_types"]["a.b"]["facts"]["x"]["classification"] = "authentication_secret";
       },
       "a.b.x: classification cannot be sent"},
      {"subject", [](json& d) { d["event_types"]["a.b"]["subject"] = "sometimes"; },
       "a.b: subject and payload must be forbidden, optional or required"},
      {"payload", [](json& d) { d["event_types"]["a.b"].erase("payload"); },
       "a.b: subject and payload must be forbidden, optional or required"},
  };
  for (const auto& c : cases) {
    json d = Valid();
    c.change(d);
    // Dumping to text sends each case through the JSON parser and both passes, as a real document
    // would go.
    auto r = ParseCatalogue(d.dump());
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// The accepting side of the limits tested above, and the members that may be absent or null.
TEST(ParseCatalogue, AcceptedShapes) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Five segments is the longest event type name, and "a" plus 63 dots makes 64 characters, the
  // longest field name. "event with facts" shows that a class does not forbid the other block.
  const Case cases[] = {
      {"unchanged", [](json&) {}},
      {"five segments", [](json& d) { d["event_types"]["a.b.c.d.e"] = d["event_types"]["a.b"]; }},
      {"unclassified field", [](json& d) { d["event_types"]["a.b"]["facts"]["x"].erase("classification"); }},
      {"absent policy", [](json& d) { d["event_types"]["a.b"].erase("additional_facts"); }},
      {"event with facts", [](json& d) { d["event_types"]["a.b"]["class"] = "event"; }},
      {"field of 64", [](json& d) { d["event_types"]["a.b"]["facts"]["a" + std::string(63, '.')] = {{"type", "integer"}}; }},
      {"null members", [](json& d) { d["classifications"] = nullptr; d["event_types"]["a.b"]["attributes"] = nullptr; }},
  };
  for (const auto& c : cases) {
    json d = Valid();
    c.change(d);
    auto r = ParseCatalogue(d.dump());
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(r) << c.name << ": " << r.error().message();
  }
  // Beyond being accepted, the values must arrive in the right members. `et` refers into `r`,
  // which must stay alive while it is used.
  auto r = ParseCatalogue(Valid().dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ref.ID, "test");
  const EventType& et = r->EventTypes.at("a.b");
  EXPECT_EQ(et.Facts.at("x").Classification, "operational");
  EXPECT_EQ(et.Prohibited, std::vector<std::string>{"p"});
  EXPECT_EQ(et.Summary, "s");
}

// Covers what fails before Validate runs: unknown members, values of the wrong kind, and text that
// is not a usable document.
TEST(ParseCatalogue, ReaderErrors) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // One unknown member at each level of the document. In "case differs" the correct "class" is
  // still present, so the failure comes from "Class" alone: member names are case-sensitive.
  const Case unknown[] = {
      {"top level", [](json& d) { d["extra"] = 1; }},
      {"catalogue", [](json& d) { d["catalogue"]["owner"] = std::string("x"); }},
      {"event type", [](json& d) { d["event_types"]["a.b"]["severity"] = std::string("x"); }},
      {"field", [](json& d) { d["event_types"]["a.b"]["facts"]["x"]["format"] = std::string("x"); }},
      {"case differs", [](json& d) { d["event_types"]["a.b"]["Class"] = "observation"; }},
  };
  for (const auto& c : unknown) {
    json d = Valid();
    c.change(d);
    auto r = ParseCatalogue(d.dump());
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this prefix.
    EXPECT_EQ(r.error().message().rfind("json: unknown field ", 0), 0u) << r.error().message();
  }
  // A lone string is not taken as a list of one prohibited name, and classification prose must be
  // a string although it is dropped afterwards.
  const Case wrong_type[] = {
      {"id number", [](json& d) { d["catalogue"]["id"] = 5; }},
      {"facts list", [](json& d) { d["event_types"]["a.b"]["facts"] = json::array(); }},
      {"prohibited string", [](json& d) { d["event_types"]["a.b"]["prohibited"] = std::string("p"); }},
      {"classification text", [](json& d) { d["classifications"]["operational"] = 1; }},
      {"event type list", [](json& d) { d["event_types"]["a.b"] = json::array(); }},
  };
  for (const auto& c : wrong_type) {
    json d = Valid();
    c.change(d);
    auto r = ParseCatalogue(d.dump());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
  // The empty text, the lone brace and the member without a value are not complete JSON. The array
  // and the string are valid JSON but not objects. Only the failure is checked, not its wording.
  for (std::string text : {"", "{", "[]", "{\"catalogue\": }", "\"x\""}) {
    EXPECT_FALSE(ParseCatalogue(text)) << text;
  }
}

TEST(ParseCatalogue, ReadsOnlyTheFirstValue) {
  std::string doc = Valid().dump();
  // The second object would be refused if it were read, because its "catalogue" is a number;
  // success shows that reading stops before it.
  EXPECT_TRUE(ParseCatalogue(doc + "\n{\"catalogue\":1} trailing garbage"));
  // Leading spaces are skipped, and the trailing brackets need no separator from the first value.
  EXPECT_TRUE(ParseCatalogue("  " + doc + "]]]"));
}

TEST(EventTypeNames, Patterns) {
  EXPECT_TRUE(ValidEventTypeName("a.b"));
  // Five segments, with digits and underscores allowed anywhere after a segment's first letter,
  // even at its end.
  EXPECT_TRUE(ValidEventTypeName("a1_.b_2.c.d.e"));
  // An empty segment fails, and so does one that starts with a digit.
  EXPECT_FALSE(ValidEventTypeName("a..b"));
  EXPECT_FALSE(ValidEventTypeName("a.1b"));
  // The pattern must cover the whole string, so a trailing newline is not overlooked.
  EXPECT_FALSE(ValidEventTypeName("a.b\n"));
  EXPECT_TRUE(ValidFieldName("a"));
  // Field names have no segment rule; the dot is just one of the permitted characters.
  EXPECT_TRUE(ValidFieldName("a.b_c9"));
  // The first character is mandatory and must be a lower-case letter, which rules out the empty
  // name, a capital and a leading underscore.
  EXPECT_FALSE(ValidFieldName(""));
  EXPECT_FALSE(ValidFieldName("Enabled"));
  EXPECT_FALSE(ValidFieldName("_a"));
  EXPECT_FALSE(ValidFieldName("a b"));
  EXPECT_FALSE(ValidFieldName("a-b"));
}

}  // namespace
}  // namespace vexa::ueu
