#!/usr/bin/env bash
# Checks a HAR file with the har-validator package, a test tool that tests never download. It is
# looked for in $WIRELARK_HAR_VALIDATOR (a folder holding node_modules/har-validator), then in the
# folder given as the first argument (the build tree's npm-har-validator, where the README's
# command installs it), then where Debian's node-har-validator puts it, then wherever node itself
# resolves modules. Exit 0: valid; 1: invalid (the errors on stderr); 77: no node or no validator (skip).
set -u
folder=$1
har=$2
if ! command -v node >/dev/null; then
  echo "node is not installed" >&2
  exit 77
fi
paths=()
[ -n "${WIRELARK_HAR_VALIDATOR:-}" ] && paths+=("$WIRELARK_HAR_VALIDATOR/node_modules")
paths+=("$folder/node_modules")
# Debian's node-har-validator package installs it here.
paths+=("/usr/share/nodejs")
node_path=$(IFS=:; echo "${paths[*]}")
if ! NODE_PATH="$node_path" node -e 'require.resolve("har-validator")' 2>/dev/null; then
  echo "har-validator is not installed (see the README)" >&2
  exit 77
fi
HAR_FILE=$har NODE_PATH="$node_path" node -e '
const fs = require("fs");
const validate = require("har-validator");
validate.har(JSON.parse(fs.readFileSync(process.env.HAR_FILE, "utf8")))
  .then(() => { console.log("valid"); })
  .catch((error) => {
    console.error(JSON.stringify(error.errors || String(error), null, 1));
    process.exit(1);
  });
'
