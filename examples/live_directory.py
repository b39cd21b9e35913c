"""A live index directory: every change is on disk before the call returns.

A child process adds documents one call at a time and is killed half-way; reopening
the directory gives back every change it acknowledged.

    python examples/live_directory.py
"""

import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import tessarin

WRITER = """
import sys, tessarin
index = tessarin.Index.open(sys.argv[1], 4)
for i in range(100000):
    index.add([{"id": f"note-{i}", "metadata": {"n": i},
                "chunks": [{"text": f"note number {i}", "embedding": [1.0, i % 7, 0.5, 0.25]}]}])
    print(i, flush=True)  # acknowledged: the change is in the directory's log
"""


def main():
    path = pathlib.Path(tempfile.mkdtemp()) / "notes"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE, text=True)
    time.sleep(1.5)
    writer.send_signal(signal.SIGKILL)  # no close, no save
    acknowledged = [int(line) for line in writer.communicate()[0].split("\n")[:-1]]
    print(f"the writer was killed after {len(acknowledged)} acknowledged adds")

    with tessarin.Index.open(path) as index:
        missing = [i for i in acknowledged if f"note-{i}" not in index]
        print(f"reopened: {len(index)} documents, {len(missing)} acknowledged ones missing")
        print(index.keyword_search("number 3", limit=1)[0]["text"])
        index.checkpoint()  # a snapshot of everything; the log starts again

    # The directory is an ordinary saved index too.
    print("Index.load sees", len(tessarin.Index.load(path)), "documents")


if __name__ == "__main__":
    main()
