#!/usr/bin/env python3
"""Lists the test methods of the end-to-end suites, a line each as
"suite Class.test_name", so that CTest runs each on its own and side by
side with the others.
  e2e_cases.py DIR SUITE..."""
import ast
import os
import sys


def cases(path):
    tree = ast.parse(open(path).read(), path)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name.startswith("test"):
                    yield "%s.%s" % (node.name, item.name)


def main():
    here = sys.argv[1]
    for suite in sys.argv[2:]:
        for case in cases(os.path.join(here, "e2e_%s.py" % suite)):
            print(suite, case)


if __name__ == "__main__":
    main()
