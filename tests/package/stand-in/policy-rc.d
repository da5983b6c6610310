#!/bin/sh
# The package test's policy-rc.d inside its namespace: every action allowed.
exit 0
