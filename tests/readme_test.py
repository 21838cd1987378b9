"""The README as a newcomer reads it: a user's page of at most 2,000 words,
the real-hardware commands in the order that loses nothing, raw ports with
no stty step, the board's programs built without the test suites, and the
page for those who work on the project beside it."""
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def blocks(text):
    """The lines of each shell block of the page, comments dropped."""
    return [[line.split("  #")[0].strip() for line in block.strip().splitlines()]
            for block in re.findall(r"```sh\n(.*?)```", text, re.S)]


class Readme(unittest.TestCase):
    def test_the_users_page(self):
        readme = read("README.md")
        hardware = readme.split("## On a real board and PC")[1].split("\n## ")[0]
        first, = blocks(hardware)
        building = readme.split("## Getting the programs onto the board")[1].split("\n## ")[0]
        commands = [line for block in blocks(readme) for line in block]
        cases = [
            # what, whether it holds
            ("at most 2,000 words", len(readme.split()) <= 2000),
            ("the PC's command comes first",
             [("portwatch" in line, "portfeed" in line) for line in first]
             == [(True, False), (False, True)]),
            ("and the page says why", re.search(r"PC's end comes first because[^.]*lost",
                                                re.sub(r"\s+", " ", hardware)) is not None),
            ("the ports are made raw by portlink-ports, no stty step",
             all("--raw" in line for line in first) and not any("stty" in c for c in commands)),
            ("every portlink-ports command makes its ports raw",
             all("--raw" in c for c in commands if c.startswith("portlink-ports")
                 or "| portlink-ports" in c)),
            ("the board's programs built without the test suites",
             [c for block in blocks(building) for c in block if c.startswith(("cmake", "cpack"))]
             == ["cmake --preset arm", "cmake --build --preset arm", "cpack --preset arm"]),
            ("the page for those who work on the project",
             "docs/DEVELOPING.md" in readme and os.path.exists(os.path.join(ROOT, "docs",
                                                                            "DEVELOPING.md"))),
        ]
        for what, holds in cases:
            with self.subTest(what):
                self.assertTrue(holds, what)


if __name__ == "__main__":
    unittest.main()
