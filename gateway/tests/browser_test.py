"""The dashboard in headless Chromium (tests/browser/dashboard_test.mjs), served by the
gateway of a terminal simulator with the real DLL. TOVASK_SCREENSHOT names a PNG file for
the README's picture."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Gateway, Terminal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Dashboard(unittest.TestCase):
    def test_dashboard_follows_the_book_and_places_an_order(self):
        node = shutil.which("node")
        self.assertTrue(node, "node is not installed (scripts/setup installs it)")
        self.assertTrue(os.path.isdir(os.path.join(HERE, "browser", "node_modules", "playwright-core")),
                        "playwright-core is not installed (scripts/setup installs it)")
        terminal = Terminal(trades=20, books=4, params=2)
        try:
            gateway = Gateway(terminal.name, terminal.folder, "--trading")
            try:
                args = [node, os.path.join(HERE, "browser", "dashboard_test.mjs"), gateway.url]
                if os.environ.get("TOVASK_SCREENSHOT"):
                    args.append(os.environ["TOVASK_SCREENSHOT"])
                result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
                output = result.stdout.decode("utf-8", "replace")
                self.assertEqual(result.returncode, 0, output + "\n--- gateway:\n" + gateway.output())
                self.assertIn("dashboard ok", output)
            finally:
                gateway.stop()
        finally:
            terminal.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
