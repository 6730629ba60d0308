#!/usr/bin/env bash
# Checks a HAR file with the har-validator npm package, installed on first use into a folder of the
# build tree (never globally). Exit 0: valid; 1: invalid (the errors on stderr); 77: the validator
# could not be installed (no npm or node, or no registry reachable).
set -u
folder=$1
har=$2
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "npm or node is not installed" >&2
  exit 77
fi
if [ ! -f "$folder/node_modules/har-validator/package.json" ]; then
  # Installed beside the folder and moved in whole, so an interrupted install is never taken for a
  # finished one. One attempt with a bounded wait, so an offline machine skips quickly.
  partial="$folder.partial.$$"
  rm -rf "$partial"
  mkdir -p "$partial"
  if ! timeout 120 npm install --prefix "$partial" --no-audit --no-fund --no-save --silent \
      --fetch-retries=0 --fetch-timeout=30000 har-validator@5.1.5 >"$partial/install.log" 2>&1; then
    echo "npm could not install har-validator (offline?):" >&2
    tail -5 "$partial/install.log" >&2
    rm -rf "$partial"
    exit 77
  fi
  rm -rf "$folder"
  mv "$partial" "$folder"
fi
HAR_FILE=$har NODE_PATH="$folder/node_modules" node -e '
const fs = require("fs");
const validate = require("har-validator");
validate.har(JSON.parse(fs.readFileSync(process.env.HAR_FILE, "utf8")))
  .then(() => { console.log("valid"); })
  .catch((error) => {
    console.error(JSON.stringify(error.errors || String(error), null, 1));
    process.exit(1);
  });
'
