#!/usr/bin/env bash
# The whole builder on the multiscale scene at 1 and 4 million points:
# per-stage timing report and peak resident size.
#   bench/builder_pipeline.sh [build-dir] [point counts...]
exec env BUILDER_ONLY=1 "$(dirname "$0")/pipeline.sh" "$@"
