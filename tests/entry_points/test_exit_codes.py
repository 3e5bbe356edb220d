"""The exit-code table of docs/cli.md, row by row, over quillon-cli,
quillon-sim and quillon-agent as programs: the code, and a failure's one line
starting with "TOOL: error: ". Exit code 3 (a capture with gaps) is checked
in-process by the capture's tests, where the writer can be held."""

import os
import subprocess

import pytest

TOOLS = {
    "quillon-cli": os.environ["QUILLON_CLI"],
    "quillon-sim": os.environ["QUILLON_SIM"],
    "quillon-agent": os.environ["QUILLON_AGENT"],
}

# tool, arguments, standard output ("pipe" or "full"), exit code, first words
# of stderr (None: stderr stays empty).
ROWS = [
    *[(tool, ["--version"], "pipe", 0, None) for tool in TOOLS],
    *[(tool, ["--help"], "pipe", 0, None) for tool in TOOLS],
    *[(tool, [flag], "full", 1, f"{tool}: error: writing standard output failed")
      for tool in TOOLS for flag in ("--help", "--version")],
    ("quillon-cli", ["read", "--slot", "3"], "pipe", 1, "quillon-cli: error: slot 3 is empty"),
    ("quillon-sim", ["status"], "pipe", 1, "quillon-sim: error: refused: "),
    ("quillon-cli", ["read", "--slot", "9"], "pipe", 2, "quillon-cli: error: --slot "),
    ("quillon-sim", ["status", "--colour"], "pipe", 2, "quillon-sim: error: "),
    ("quillon-agent", ["--rate", "99"], "pipe", 2, "quillon-agent: error: --rate "),
]


@pytest.mark.parametrize("tool, args, out, code, starts", ROWS,
                         ids=[f"{r[0]} {' '.join(r[1])} >{r[2]}" for r in ROWS])
def test_each_row_of_the_table(tool, args, out, code, starts):
    with open("/dev/full" if out == "full" else os.devnull, "w") as full:
        result = subprocess.run([TOOLS[tool], *args],
                                stdout=full if out == "full" else subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == code, result.stderr
    if starts is None:
        assert result.stderr == ""
        assert tool in result.stdout, result.stdout
    else:
        assert result.stderr.startswith(starts), result.stderr
        assert result.stderr.count("\n") == 1, result.stderr
        if out == "pipe":
            assert result.stdout == ""


@pytest.mark.parametrize("tool, args", [
    ("quillon-cli", ["watch", "--slot", "0", "--interval", "20ms"]),
    ("quillon-cli", ["--help"]),
    ("quillon-sim", ["--help"]),
    ("quillon-agent", ["--help"]),
], ids=["cli watch", "cli help", "sim help", "agent help"])
def test_a_closed_pipe_is_exit_1_with_one_error_line_not_sigpipe(tool, args):
    reader, writer = os.pipe()
    os.close(reader)  # nobody reads: the first write meets a closed pipe
    try:
        result = subprocess.run([TOOLS[tool], *args], stdout=writer, stderr=subprocess.PIPE,
                                text=True, timeout=60)
    finally:
        os.close(writer)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"{tool}: error: writing standard output failed"), result.stderr
