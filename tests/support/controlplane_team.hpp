#pragma once
// Members of the control-plane service for team tests over loopback: A
// (admin of an "smb" organisation), B and C (members of A's organisation)
// and D (admin of another organisation).
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/controlplane_process.hpp"

namespace quenza::testing {

struct CpMember {
  std::string token, user_id, org_id;
};

class CpTeam {
 public:
  CpTeam() : cp({.test_mode = true}) {
    a = sign_up("a@example.com", "smb");
    d = sign_up("d@example.com", "smb");
    b = join("b@example.com", "member");
    c = join("c@example.com", "member");
  }

  // The JSON answer of a request that must answer `want`.
  Json call(const CpMember& who, const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, int want = 200) {
    auto reply = cp.request(method, path, body, who.token);
    EXPECT_EQ(reply.status, want) << method << " " << path << ": " << reply.body;
    return reply.body.empty() || reply.header("Content-Type") != "application/json" ? Json() : json_of(reply);
  }

  ControlPlaneProcess cp;
  CpMember a, b, c, d;

 private:
  CpMember sign_up(const std::string& email, const std::string& segment) {
    Json body = {{"email", email}, {"password", "correct horse"}, {"displayName", email.substr(0, 1)},
                 {"segment", segment}, {"orgName", "Org of " + email}};
    Json r = json_of(cp.request("POST", "/auth/signup", body));
    return CpMember{r["token"], r["user"]["id"], r["org"]["id"]};
  }
  // An account of its own first, then joined to A's organisation by the
  // test hook, which answers a sign-in there.
  CpMember join(const std::string& email, const std::string& role) {
    sign_up(email, "personal");
    Json join_body = {{"email", email}, {"orgId", a.org_id}, {"role", role}};
    auto reply = cp.request("POST", "/__test/join", join_body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    Json r = json_of(reply);
    EXPECT_EQ(r["role"], role);
    return CpMember{r["token"], r["user"]["id"], r["org"]["id"]};
  }
};

// The reply is the service's JSON error `text` with `status`.
inline void expect_cp_error(const HttpReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, Json({{"error", text}}).dump());
}

}  // namespace quenza::testing
