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
