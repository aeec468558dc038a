// Organisation sessions a test seeds in device storage before the page
// opens: the admin of a team workspace, and variants of it.
export const ADMIN = {
  orgId: "org-acme",
  orgName: "Acme",
  role: "admin",
  segment: "it",
  audience: "tech",
  userId: "user-ann",
  userName: "Ann",
  userEmail: "ann@acme.test",
  branding: { productName: "Quenza", companyName: "Acme", assistantIntro: "I'm your AI teammate for Acme." },
  membersCanViewCompanyKb: false,
};

// The session of an account signed up at the control-plane service, in a
// small-business team workspace.
export const teamSessionOf = (account, name, email) => ({
  orgId: account.org.id,
  orgName: account.org.name,
  role: account.role,
  segment: "smb",
  audience: "business",
  userId: account.user.id,
  userName: name,
  userEmail: email,
  branding: { productName: "Quenza", companyName: account.org.name, assistantIntro: `I'm your AI teammate for ${account.org.name}.` },
  membersCanViewCompanyKb: false,
});

// A personal workspace of its own (not a variant of the admin's): the session
// the settings view's tests open the page with.
export const PERSONAL_HOME = {
  orgId: "org-home",
  orgName: "Personal",
  role: "member",
  segment: "personal",
  audience: "business",
  userId: "user-p",
  userName: "Pat",
  userEmail: "pat@home.test",
  branding: { productName: "Quenza", companyName: "Personal", assistantIntro: "I'm your AI teammate for Personal." },
  membersCanViewCompanyKb: false,
};
