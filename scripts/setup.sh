#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages from
# scripts/apt-packages.txt (make among them), a Node the page's build tools accept, and the npm
# packages of package-lock.json. Safe to run again.
#
#   bash scripts/setup.sh [run | test]
#
# With "run" or "test", it then hands over to `make run` or `make test`: on a fresh machine,
# which has no make yet, one command that sets up, builds and starts the program or the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
then_make=${1:-}
case $then_make in
  "" | run | test) ;;
  *)
    echo "usage: bash scripts/setup.sh [run | test]" >&2
    exit 2
    ;;
esac

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done < scripts/apt-packages.txt

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # A fresh machine takes many minutes here: one line at each tenth of the downloads and of
  # the installs says how far it is; apt's errors and warnings pass as they are.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q -o Dpkg::Use-Pty=0 "${missing[@]}" 2>&1 |
    awk '
      /newly installed/ { total = $3 + 0; print "setup: " total " Debian packages to install"; fflush() }
      function step(what, n) { if (total > 0 && int(n * 10 / total) > int((n - 1) * 10 / total)) { printf "setup: %s %d of %d\n", what, n, total; fflush() } }
      /^Get:/ { step("downloaded", ++got) }
      /^Setting up / { step("set up", ++done) }
      /^(E|W): / { print; fflush() }'
fi

# A Node the build tools accept: the system's, or a private one in .tools/node.
bash scripts/setup-node.sh
export PATH="$PWD/.tools/node/bin:$PATH"
bash scripts/setup-node.sh check

# npm packages: reinstall when the lock file changed since the last install.
stamp=node_modules/.pelmora-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

# The linters' own npm folder (tools/lint/package.json says why), so that `make test` needs no
# network once the set-up is done.
lint_stamp=tools/lint/node_modules/.pelmora-lock
if [ ! -f "$lint_stamp" ] || ! cmp -s tools/lint/package-lock.json "$lint_stamp"; then
  echo "setup: installing the linters"
  npm ci --prefix tools/lint --no-audit --no-fund --loglevel=error
  cp tools/lint/package-lock.json "$lint_stamp"
fi

if [ -n "$then_make" ]; then exec make "$then_make"; fi
