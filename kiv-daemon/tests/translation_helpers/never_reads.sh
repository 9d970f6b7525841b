#!/bin/sh
# Never reads its input and never exits on its own.
exec sleep 100000
