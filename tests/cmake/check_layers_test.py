#!/usr/bin/python3
"""Host-side checks of the build's layer check (cmake/check-layers.py) on small throwaway trees: a tree
whose includes all point down passes, whatever its comments and strings hold; one include that points up
or across, in any form the compiler reads and in any file of the code's folders, or one through a macro, is
refused with the file and the line. A tree built with the build's own rules (cmake/codefiles.cmake) goes on
past what an editor leaves beside its files, and runs the check again when a file it reads changes.

usage: check_layers_test.py CHECK-LAYERS.py PROJECT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT, PROJECT = sys.argv[1], sys.argv[2]

# What each folder may include besides itself, written out here rather than read from the check.
BELOW = {
    "core": [],
    "output": ["core", "history"],
    "history": ["core", "output"],
    "capture": ["core", "output", "history"],
    "preferences": ["core", "output", "history"],
    "app": ["core", "output", "history", "capture", "preferences"],
}
FORBIDDEN = [(folder, other) for folder in BELOW for other in BELOW if other != folder and other not in BELOW[folder]]

# Text that holds includes of app/ without being one: the tree that has it keeps its layers.
NOT_INCLUDES = r'''/* An include that was here once:
#include "app/app.h"
*/
// #include <app/app.h>
#define NOTE "#include \"app/app.h\""
static const char* note = R"x(
#include "app/app.h"
)x";
static const char* open = "/*";
static const int thousand = 1'000;
static const char quote = '"';
'''


# A project of the tree's own with the build's rules for the code's files: every source of the folders and
# the layer check before them.
BUILD = """cmake_minimum_required(VERSION 3.25)
project(tree NONE)
include("%s")
orvane_sources(sources ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/app/*.cpp ${CMAKE_SOURCE_DIR}/capture/*.cpp
  ${CMAKE_SOURCE_DIR}/output/*.cpp ${CMAKE_SOURCE_DIR}/history/*.cpp ${CMAKE_SOURCE_DIR}/preferences/*.cpp)
add_custom_target(program ALL SOURCES ${sources})
orvane_keep_layers(program core app capture output history preferences)
"""


def unit(folder):
    """A source file of the folder that includes its own header and every folder below, in both forms."""
    lines = ['#include "%s.h"' % folder]
    for other in BELOW[folder]:
        lines += ['#include "%s/%s.h"' % (other, other), "#include <%s/%s.h>" % (other, other)]
    lines += ["#include <windows.h>", "#include <curl/curl.h>", '#include "nlohmann/json.hpp"']
    return "\n".join(lines) + "\n" + NOT_INCLUDES


def rule(folder):
    """The start of the rule that a refusal in the folder names."""
    return "%s/ may include only %s/ " % (folder, "/, ".join([folder] + BELOW[folder]))


def write(tree, name, text):
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def add(tree, name, text):
    """Appends the text to the file; the number of the first line added."""
    path = os.path.join(tree, name)
    with open(path, encoding="utf-8", newline="") as f:
        first = f.read().count("\n") + 1
    with open(path, "a", encoding="utf-8", newline="") as f:
        f.write(text)
    return first


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.trees = 0

    def tearDown(self):
        self.folder.cleanup()

    def clean_tree(self):
        """A new tree of its own whose includes all point down."""
        self.trees += 1
        tree = os.path.join(self.folder.name, "tree%d" % self.trees)
        for folder in BELOW:
            write(tree, folder + "/" + folder + ".h", "#pragma once\n")
            # Led by a byte order mark, as some Windows editors save, and pulling in a table of its own folder
            # that the compiler reads whatever its name: neither may add a refusal to a tree that keeps its layers.
            write(tree, folder + "/unit.cpp", "\ufeff" + unit(folder) + '#include "rows.inc"\n')
            write(tree, folder + "/rows.inc", unit(folder))
        # The tests include whatever they test: only the code's folders stand in layers.
        write(tree, "tests/app_test.cpp", '#include "app/app.h"\n#define H "app/app.h"\n#include H\n')
        return tree

    def check(self, tree):
        stamp = tree + ".stamp"
        run = subprocess.run(["/usr/bin/python3", SCRIPT, tree, stamp], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
        return run, os.path.exists(stamp)

    def assertRefused(self, run, stamped, where, *words):
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        self.assertFalse(stamped)
        lines = run.stderr.splitlines()
        self.assertEqual(lines[0], "Layering broken:")
        self.assertEqual(len(lines), 2, run.stderr)
        self.assertTrue(lines[1].startswith(where + ": "), lines[1])
        for word in words:
            self.assertIn(word, lines[1])

    def with_what_an_editor_leaves(self, tree):
        """Adds lock links to nothing beside a header and a source, and a pipe, as an editor and a tool leave them."""
        os.symlink("user@host.4242:1765650000", os.path.join(tree, "core", ".#core.h"))
        os.symlink("user@host.4242:1765650000", os.path.join(tree, "capture", ".#unit.cpp"))
        os.mkfifo(os.path.join(tree, "output", "pipe"))
        return tree

    def files_read(self, tree):
        """The files the check says it reads in the tree (--files), which the build's list is made of."""
        listed = subprocess.run(["/usr/bin/python3", SCRIPT, "--files", tree], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return listed.stdout.splitlines()

    def build(self, tree):
        """Builds the tree with the build's own rules; the run, and whether the check's stamp is there."""
        out = tree + ".build"
        steps = [["cmake", "-S", tree, "-B", out, "-G", "Ninja"]] if not os.path.exists(out) else []
        for step in steps + [["cmake", "--build", out]]:
            run = subprocess.run(step, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                break
        return run, os.path.exists(os.path.join(out, "layers-kept.stamp"))

    def test_a_tree_whose_includes_point_down_passes(self):
        run, stamped = self.check(self.clean_tree())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertTrue(stamped)

    def test_lock_links_and_a_pipe_are_passed_over(self):
        run, stamped = self.check(self.with_what_an_editor_leaves(self.clean_tree()))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertTrue(stamped)

    def test_the_build_reads_only_the_files_and_runs_the_check_again_when_one_changes(self):
        self.assertTrue(shutil.which("cmake") and shutil.which("ninja"), "the build's own tools")
        tree = self.clean_tree()
        write(tree, "CMakeLists.txt", BUILD % os.path.join(os.path.abspath(PROJECT), "cmake", "codefiles.cmake"))
        # A link to a file is that file: a table kept outside the code's folders, pulled in by history's unit.
        write(tree, "shared/rows.inc", "int rows;\n")
        os.symlink(os.path.join("..", "shared", "rows.inc"), os.path.join(tree, "history", "linked.inc"))
        add(tree, "history/unit.cpp", '#include "linked.inc"\n')
        run, stamped = self.build(tree)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertTrue(stamped)
        self.assertIn(os.path.join(tree, "history", "linked.inc"), self.files_read(tree))

        self.with_what_an_editor_leaves(tree)
        for name in ("core/.#core.h", "capture/.#unit.cpp", "output/pipe"):
            self.assertNotIn(os.path.join(tree, name), self.files_read(tree))
        run, stamped = self.build(tree)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertTrue(stamped)

        # A change to the file behind the link runs the check again, which stops the build.
        add(tree, "shared/rows.inc", '#include "app/app.h"\n')
        run, stamped = self.build(tree)
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertIn("history/linked.inc:2: includes \"app/app.h\": " + rule("history"), run.stdout + run.stderr)

    def test_the_projects_own_tree_passes(self):
        run, stamped = self.check(PROJECT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(stamped)

    def test_each_include_up_or_across_is_refused_with_its_file_line_and_rule(self):
        self.assertEqual(len(FORBIDDEN), 15)
        for folder, other in FORBIDDEN:
            with self.subTest(folder=folder, includes=other):
                tree = self.clean_tree()
                line = add(tree, folder + "/unit.cpp", '#include "%s/%s.h"\n' % (other, other))
                run, stamped = self.check(tree)
                self.assertRefused(run, stamped, "%s/unit.cpp:%d" % (folder, line), '"%s/%s.h"' % (other, other),
                                   rule(folder))

    def test_each_form_the_compiler_reads_is_checked(self):
        # (form, text added to output/unit.cpp, the line of its directive within the text, the include shown)
        cases = [
            ("angle brackets", "#include <app/app.h>\n", 1, "<app/app.h>"),
            ("a comment before the file", '#include /* the window */ "app/app.h"\n', 1, '"app/app.h"'),
            ("a comment before the name", "# /* the window */ include <app/app.h>\n", 1, "<app/app.h>"),
            ("a comment after the file", '#include "app/app.h" // the window\n', 1, '"app/app.h"'),
            ("after a comment over two lines", '/* the window,\n   at last */ #include "app/app.h"\n', 2,
             '"app/app.h"'),
            ("a comment over two lines before the file", '#include /* the\n window */ "app/app.h"\n', 1,
             '"app/app.h"'),
            ("the line joined by a backslash", '#include \\\n  "app/app.h"\n', 1, '"app/app.h"'),
            ("Windows line ends", 'int before;\r\n#include "app/app.h"\r\n', 2, '"app/app.h"'),
            ("the digraph of #", '%:include "app/app.h"\n', 1, '"app/app.h"'),
            ("#include_next", "#include_next <app/app.h>\n", 1, "<app/app.h>"),
            ("#import", '#import "app/app.h"\n', 1, '"app/app.h"'),
            ("a relative path", '#include "../app/app.h"\n', 1, '"../app/app.h"'),
            ("a path through another folder", '#include "../core/../app/app.h"\n', 1, '"../core/../app/app.h"'),
            ("backslashes", '#include "..\\app\\app.h"\n', 1, '"..\\app\\app.h"'),
            ("a folder in capitals", '#include "App/app.h"\n', 1, '"App/app.h"'),
            ("after a string and a number that read like comments and characters",
             'static const char* a = "/*"; static const int b = 0x1\'0000;\n#include "app/app.h" // */\n', 2,
             '"app/app.h"'),
        ]
        for form, text, line, shown in cases:
            with self.subTest(form=form):
                tree = self.clean_tree()
                first = add(tree, "output/unit.cpp", text)
                run, stamped = self.check(tree)
                self.assertRefused(run, stamped, "output/unit.cpp:%d" % (first + line - 1), "includes " + shown,
                                   "output/ may include only output/, core/, history/ ")

    def test_an_include_through_a_macro_is_refused_in_every_folder(self):
        cases = [
            ("output", '#define WINDOW "app/app.h"\n#include WINDOW\n', 2, "#include WINDOW"),
            ("output", "#define HEADER(name) <name.h>\n#include HEADER(app/app)\n", 2, "#include HEADER(app/app)"),
            ("app", '#define GROUND "core/core.h"\n#include GROUND\n', 2, "#include GROUND"),
            ("core", "#define OWN <core/core.h>\n#  include OWN // the ground's own\n", 2, "#include OWN"),
            ("history", '#include // the window\n"app/app.h"\n', 1, "#include"),
        ]
        for folder, text, line, shown in cases:
            with self.subTest(folder=folder, text=text):
                tree = self.clean_tree()
                first = add(tree, folder + "/unit.cpp", text)
                run, stamped = self.check(tree)
                self.assertRefused(run, stamped, "%s/unit.cpp:%d" % (folder, first + line - 1), shown,
                                   "does not name its file")

    def test_a_byte_order_mark_does_not_hide_an_include_on_the_first_line(self):
        # (file, its text, the include shown): the compiler skips the mark and reads the directive after it.
        cases = [
            ("output/first.cpp", '\ufeff#include "app/app.h"\n', '"app/app.h"'),
            ("core/first.h", "\ufeff#include <output/output.h>\n", "<output/output.h>"),
            ("capture/first.cpp", '\ufeff  #  include "../preferences/preferences.h"\r\n',
             '"../preferences/preferences.h"'),
            ("history/first.h", "\ufeff/* the window */ #include <app/app.h>\n", "<app/app.h>"),
            ("preferences/first.cpp", '\ufeff%:include "capture/capture.h"\n', '"capture/capture.h"'),
        ]
        for name, text, shown in cases:
            with self.subTest(file=name, text=text):
                tree = self.clean_tree()
                write(tree, name, text)
                folder = name.split("/")[0]
                run, stamped = self.check(tree)
                self.assertRefused(run, stamped, name + ":1", "includes " + shown, rule(folder))

    def test_a_file_is_checked_whatever_its_name(self):
        # (file, its text, the line of the include, the include shown): each is pulled in by its folder's unit,
        # and the compiler follows an include inside it as it does one in a header.
        cases = [
            ("core/table.inc", '// the rows of the table\n#include "app/app.h"\n', 2, '"app/app.h"'),
            ("history/Columns", "#pragma once\n#include <capture/capture.h>\n", 2, "<capture/capture.h>"),
            ("preferences/keys.def", '#include "../capture/capture.h"\n', 1, '"../capture/capture.h"'),
            ("output/encoder.ipp", 'int quality;\n\n#include "preferences/preferences.h"\n', 3,
             '"preferences/preferences.h"'),
        ]
        for name, text, line, shown in cases:
            with self.subTest(file=name):
                tree = self.clean_tree()
                folder, own = name.split("/")
                write(tree, name, text)
                add(tree, folder + "/unit.cpp", '#include "%s"\n' % own)
                run, stamped = self.check(tree)
                self.assertRefused(run, stamped, "%s:%d" % (name, line), "includes " + shown, rule(folder))

    def test_a_header_is_checked_as_a_source_file_is(self):
        tree = self.clean_tree()
        write(tree, "history/entries.h", '#pragma once\n#include <capture/capture.h>\n')
        run, stamped = self.check(tree)
        self.assertRefused(run, stamped, "history/entries.h:2", "<capture/capture.h>")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
