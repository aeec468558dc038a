# Installs the Debian packages named as arguments that are not installed yet;
# sourced by scripts/bootstrap and by the scripts that need more than it
# installs (scripts/fuzz). A machine that has them all installs nothing.
ensure_debian_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "$(basename "$0"): installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  if ! $sudo apt-get update -qq || ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "$(basename "$0"): could not install: ${missing[*]}" >&2
    return 1
  fi
}
