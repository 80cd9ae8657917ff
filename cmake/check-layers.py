#!/usr/bin/python3
"""Keeps the layers of the code: an include only points down.

usage: check-layers.py SOURCE_DIR [STAMP]
       check-layers.py --files SOURCE_DIR

Run by the build before anything is compiled. --files prints the files the check reads, one path a line:
the build runs the check again when one of them changes.

Every include of the code's folders, in quotes or in angle brackets (the top of the tree is an include
folder), is read as the compiler reads it: after a byte order mark that leads the file, after the lines
joined by a backslash, with comments gone, and only where a directive begins. Every file under the
folders is read, whatever its name: an include may name any of them (a table in a .inc file, a file with
no extension), and the compiler follows the includes inside it too. An include that points up or across,
or one whose file is not written out (an include through a macro, which no check can follow), stops the
build with the file, the line and the rule it breaks; all of them are named at once. STAMP is written
when the layers are kept.

The directives are found by a scanner of the code's tokens, not by matching lines: a comment or a string
that holds "#include", "/*" or "//" must neither add an include nor hide one, which a line pattern (or
CMake's regular expressions, which have no lazy repetition) cannot tell apart.
"""
import bisect
import os
import re
import sys

# Each folder and the folders it may include besides itself: the ground includes nothing above it, the
# output and the history use each other, the capture editor and the preferences stand on both of them
# but never on each other, and app/ on top wires everything together.
LAYERS = {
    "core": [],
    "output": ["core", "history"],
    "history": ["core", "output"],
    "capture": ["core", "output", "history"],
    "preferences": ["core", "output", "history"],
    "app": ["core", "output", "history", "capture", "preferences"],
}
# The directives that bring in another file: GCC also takes #include_next and the deprecated #import.
INCLUDES = ("include", "include_next", "import")

TOKEN = re.compile(r"""
    (?P<newline>\n)
  | (?P<space>[ \t\f\v\r]+)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delimiter)"|\Z))
  | (?P<literal>(?:u8|[uUL])?(?:"(?:\\.|[^"\\\n])*"?|'(?:\\.|[^'\\\n])*'?))
  | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<name>[A-Za-z_][0-9A-Za-z_]*)
  | (?P<hash>\#|%:)
  | (?P<other>.)
""", re.S | re.X)
# The file of an include as the compiler takes it right after the directive's name: no escapes, no
# comments inside.
HEADER_NAME = re.compile(r'<(?P<angle>[^>\n]*)>|"(?P<quoted>[^"\n]*)"')
# A backslash before the end of a line joins it to the next one; GCC also joins when blanks follow it.
SPLICE = re.compile(r"\\[ \t\f\v]*$")


def joined(text):
    """The text with its lines joined where a backslash ends them, and where each physical line starts in it."""
    starts, parts, offset = [], [], 0
    for line in text.replace("\r\n", "\n").split("\n"):
        starts.append(offset)
        splice = SPLICE.search(line)
        part = line[:splice.start()] if splice else line + "\n"
        parts.append(part)
        offset += len(part)
    return "".join(parts), starts


def skip_blanks(text, at):
    """Where the next token after spaces and comments (but not the end of the line) starts."""
    while True:
        token = TOKEN.match(text, at)
        if not token or token.lastgroup not in ("space", "comment"):
            return at
        at = token.end()


def includes(text):
    """(line, written, path, quoted) of each include directive; path is None when it is not written out."""
    # GCC skips a UTF-8 byte order mark at the very start of a file, and only there: anywhere else it is a
    # stray character that keeps a "#" after it from beginning a directive.
    if text.startswith("\ufeff"):
        text = text[1:]
    text, starts = joined(text)
    found = []
    at, line_start = 0, True
    while at < len(text):
        token = TOKEN.match(text, at)
        kind, at = token.lastgroup, token.end()
        if kind == "newline":
            line_start = True
            continue
        if kind in ("space", "comment"):
            continue
        directive = kind == "hash" and line_start
        line_start = False
        if not directive:
            continue
        name = TOKEN.match(text, skip_blanks(text, at))
        if not name or name.lastgroup != "name" or name.group() not in INCLUDES:
            continue
        line = bisect.bisect_right(starts, token.start())
        at = skip_blanks(text, name.end())
        header = HEADER_NAME.match(text, at)
        if header:
            found.append((line, header.group(), header.group("angle") or header.group("quoted"),
                          header.group("quoted") is not None))
            at = header.end()
        else:
            end = text.find("\n", at)
            rest = text[at:end if end >= 0 else len(text)].strip()
            found.append((line, "#%s %s" % (name.group(), rest), None, False))
    return found


def layer_of(root, here, path, quoted):
    """The folder of the tree that the included file lies in, or None for a library's header."""
    path = path.replace("\\", "/")
    # A quoted include is looked up beside the file first; both forms then from the top of the tree.
    beside = os.path.join(here, path)
    target = beside if quoted and os.path.exists(beside) else os.path.join(root, path)
    parts = os.path.relpath(os.path.realpath(target), root).split(os.sep)
    if len(parts) < 2 or parts[0] == "..":
        return None
    return parts[0].lower() if parts[0].lower() in LAYERS else None


def files(root):
    """(folder, its path, path) of every file under the code's folders, in a steady order. An editor keeps
    lock links to nothing beside the files it has open, and a pipe can be left there: neither is a file an
    include could bring in, and reading a pipe would wait for a writer. A link to a file is that file."""
    for folder in LAYERS:
        for here, _, names in sorted(os.walk(os.path.join(root, folder))):
            for name in sorted(names):
                source = os.path.join(here, name)
                if os.path.isfile(source):
                    yield folder, here, source


def broken_includes(root):
    root = os.path.realpath(root)
    broken = []
    for folder, here, source in files(root):
        allowed = [folder] + LAYERS[folder]
        shown = os.path.relpath(source, root).replace(os.sep, "/")
        with open(source, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        for line, written, path, quoted in includes(text):
            if path is None:
                broken.append("%s:%d: %s does not name its file: an include of %s/ names it in quotes or "
                              "angle brackets, so that where it points can be checked" % (shown, line, written, folder))
                continue
            top = layer_of(root, here, path, quoted)
            if top is not None and top not in allowed:
                broken.append("%s:%d: includes %s: %s/ may include only %s/ (an include points down to a "
                              "lower layer, never up or across)" % (shown, line, written, folder, "/, ".join(allowed)))
    return broken


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--files":
        # The names as bytes, as the file system has them.
        for _, _, source in files(os.path.abspath(sys.argv[2])):
            sys.stdout.buffer.write(os.fsencode(source) + b"\n")
        return
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    broken = broken_includes(sys.argv[1])
    if broken:
        sys.exit("Layering broken:\n" + "\n".join(broken))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as f:
            f.write("layers kept\n")


if __name__ == "__main__":
    main()
