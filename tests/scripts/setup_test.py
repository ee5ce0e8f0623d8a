"""scripts/setup: who installs the missing packages, and what a user who cannot is told."""
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup")

# Stand-ins on a PATH of their own: every package is missing until the fake apt-get installs, and
# each of sudo and apt-get notes how it was called.
DPKG_QUERY = r'''#!/bin/sh
[ -e "$STATE/installed" ] && { printf 'install ok installed'; exit 0; }
exit 1
'''
APT_GET = r'''#!/bin/sh
echo "apt-get $*" >>"$STATE/calls"
case " $* " in *" install "*) touch "$STATE/installed"; echo "Setting up cmake (3.25.1-1) ...";; esac
'''
SUDO_LETS_IN = r'''#!/bin/sh
echo "sudo $*" >>"$STATE/calls"
exec "$@"
'''
SUDO_REFUSES = r'''#!/bin/sh
echo "sudo $*" >>"$STATE/calls"
echo "v is not in the sudoers file." >&2
exit 1
'''


def fake_id(uid):
    return f'#!/bin/sh\ncase "$1" in -u) echo {uid};; -un) echo v;; *) echo "uid={uid}(v)";; esac\n'


class Setup(unittest.TestCase):
    def run_setup(self, uid, sudo):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        bin_dir = os.path.join(scratch, "bin")
        state = os.path.join(scratch, "state")
        os.mkdir(bin_dir)
        os.mkdir(state)
        fakes = {"dpkg-query": DPKG_QUERY, "apt-get": APT_GET, "id": fake_id(uid)}
        if sudo is not None:
            fakes["sudo"] = sudo
        for name, text in fakes.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        for tool in ("grep", "sed", "env", "sh", "touch", "true"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        result = subprocess.run(["/bin/bash", SCRIPT], env={"PATH": bin_dir, "STATE": state},
                                capture_output=True, text=True, timeout=60, check=False)
        calls_file = os.path.join(state, "calls")
        calls = open(calls_file).read().splitlines() if os.path.exists(calls_file) else []
        return result, calls

    def test_who_installs_and_who_is_told_to_run_it_as_root(self):
        # (why, uid, sudo, exit status, a line the user is told, how apt-get was called)
        cases = [
            ("root installs itself", 0, SUDO_REFUSES, 0, "setup: done",
             ["apt-get update -qq", "apt-get install"]),
            ("a user with sudo installs through it", 1000, SUDO_LETS_IN, 0, "setup: done",
             ["sudo true", "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq",
              "apt-get update -qq", "sudo env DEBIAN_FRONTEND=noninteractive apt-get install",
              "apt-get install"]),
            ("no sudo here", 1000, None, 1, "there is no sudo here", []),
            ("sudo refuses the user", 1000, SUDO_REFUSES, 1, "sudo did not let v run it",
             ["sudo true"]),
        ]
        for why, uid, sudo, status, told, calls in cases:
            with self.subTest(why):
                result, seen = self.run_setup(uid, sudo)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertIn(told, output)
                # Each call as far as the case names it (the package list follows "install").
                self.assertEqual(len(seen), len(calls), seen)
                for call, want in zip(seen, calls):
                    self.assertTrue(call.startswith(want), (call, want))
                if status != 0:
                    self.assertIn("setup: run this once as root, then run this command again:\n"
                                  "  apt-get update && apt-get install -y --no-install-recommends cmake ",
                                  result.stderr)


if __name__ == "__main__":
    unittest.main()
