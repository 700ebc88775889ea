# A stand-in extension written in python, launched by the start-up tests through the language
# "python": it writes its arguments (as a JSON list, the script's own path first) and the two
# variables the runtime hands to its children to standard output, one line to standard error,
# then waits until a signal ends it.

import json
import os
import signal
import sys

print(json.dumps(sys.argv), flush=True)
for name in ("AGENT_FRAMEWORK_SOCKET", "QUELMO_SDK_HEARTBEAT_CHECK_MS"):
    print(name + "=" + os.environ.get(name, "<unset>"), flush=True)
print("python extension waiting", file=sys.stderr, flush=True)
while True:
    signal.pause()
