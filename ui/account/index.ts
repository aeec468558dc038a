// The account's public entry: the sign-in screen, the admin console and
// the privacy section, which the shell places.
export { AdminConsole } from "./AdminConsole";
export { PrivacyData } from "./PrivacyData";
export { SignIn } from "./SignIn";
