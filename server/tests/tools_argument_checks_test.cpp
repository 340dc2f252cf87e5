// The order of the argument checks of each tool: in every case two
// arguments are bad, and the error must name the one checked first.
#include <gtest/gtest.h>

#include <string>

#include "support/agent_fixture.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

// Fixture with no members of its own; AgentTest supplies base_agent, open_session and the session
// helpers that each test here calls.
class ArgumentChecks : public AgentTest {};

// Builds the one text shared by every name-field refusal, so each case states only which field the
// tool checked first; name_message("after") gives "after must be 1 to 128 bytes, without control
// characters".
std::string name_message(std::string_view field) {
  return std::string(field) + " must be 1 to 128 bytes, without control characters";
}

TEST_F(ArgumentChecks, TheFirstFailingCheckNamesTheError) {
  // One byte past the 128-byte limit, so it fails on length while still being nonempty and free of
  // control characters.
  const std::string too_long(129, 'n');
  // Its single string alone is 1100 bytes, so the serialized object is always above the 1024-byte
  // metadata cap whatever else the argument holds.
  const Json big_metadata{{"blob", std::string(1100, 'm')}};
  // One tool call holding two bad arguments, or just one for the last check of a tool, and the
  // message of the argument that must be checked first.
  struct Case {
    const char* what;
    std::string tool;
    Json arguments;
    std::string message;
  };
  const Case cases[] = {
      {"stream create", "stream", {{"action", "create"}, {"name", ""}}, name_message("name")},
      {"stream list: cursor before limit", "stream", {{"action", "list"}, {"after", ""}, {"limit", 101}},
       name_message("after")},
      {"stream list: limit", "stream", {{"action", "list"}, {"limit", 0}}, "limit must be 1 to 100"},

      {"create: stream before label", "subscription", {{"action", "create"}, {"stream", ""}, {"label", too_long}},
       name_message("stream")},
      {"create: label before metadata", "subscription",
       {{"action", "create"}, {"label", "a\tb"}, {"metadata", big_metadata}}, name_message("label")},
      {"create: metadata", "subscription", {{"action", "create"}, {"label", "ok"}, {"metadata", big_metadata}},
       "metadata must serialize to at most 1024 bytes"},
      {"recover: stream before label", "subscription", {{"action", "recover"}, {"stream", too_long}, {"label", ""}},
       name_message("stream")},
      {"recover: label before metadata", "subscription",
       {{"action", "recover"}, {"label", ""}, {"metadata", big_metadata}}, name_message("label")},
      {"delete: stream before label", "subscription", {{"action", "delete"}, {"stream", "\u0085"}, {"label", ""}},
       name_message("stream")},
      {"list: stream before page", "subscription", {{"action", "list"}, {"stream", ""}, {"limit", 0}},
       name_message("stream")},
      {"list: cursor before limit", "subscription", {{"action", "list"}, {"after", ""}, {"limit", 0}},
       name_message("after")},

      {"publish: stream before key", "publish", {{"stream", ""}, {"idempotency_key", ""}, {"payload", 1}},
       name_message("stream")},
      {"publish: key before from", "publish",
       {{"stream", "agents"}, {"idempotency_key", too_long}, {"payload", 1}, {"from", ""}},
       name_message("idempotency_key")},
      {"publish: from before to", "publish",
       {{"stream", "agents"}, {"idempotency_key", "k"}, {"payload", 1}, {"from", ""}, {"to", ""}}, name_message("from")},
      {"publish: to before ack", "publish",
       {{"stream", "agents"}, {"idempotency_key", "k"}, {"payload", 1}, {"to", too_long}, {"ack", ""}},
       name_message("to")},
      {"publish: ack", "publish", {{"stream", "agents"}, {"idempotency_key", "k"}, {"payload", 1}, {"ack", ""}},
       name_message("ack")},
  };
  // One session serves every case, since each case is expected to be refused before anything is
  // created.
  auto session = open_session(base_agent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole error object is compared, so an extra member or a different code fails the case as
    // well as a different message.
    EXPECT_EQ(tool_error(*session, c.tool, c.arguments), (Json{{"code", "invalid_arguments"}, {"message", c.message}}));
  }
}

TEST_F(ArgumentChecks, FollowChecksTheAgentNameBeforeTheStream) {
  // The follow tool exists only on the agent route, and the agent name set on the session is
  // checked under the field name "agent".
  auto agent_route = agent_route_template(*base_agent());
  auto session = open_session(agent_route);
  session->set_agent_name(std::string(129, 'a'));
  // Both the 129-byte agent name and the empty stream are bad here, and the agent name must win.
  EXPECT_EQ(tool_error(*session, "follow", Json{{"stream", ""}})["message"], name_message("agent"));
  session->set_agent_name("alpha");
  EXPECT_EQ(tool_error(*session, "follow", Json{{"stream", ""}})["message"], name_message("stream"));
  // With both names valid, an unknown member is still refused; only the code is compared.
  EXPECT_EQ(tool_error(*session, "follow", Json{{"stream", "agents"}, {"extra", 1}})["code"], "invalid_arguments");
}

}  // namespace
}  // namespace tolvarine::testing
