#!/bin/sh
# Reads its input until it ends, then exits.
exec cat >/dev/null
