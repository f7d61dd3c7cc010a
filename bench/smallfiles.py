#!/usr/bin/env python3
"""Small files: 20,000 files of 50 KiB copied by execute_copy, normal and strict, 4 at once,
next to rsync -a (goal for normal: >= 1.0x) and cp -r, sync, openssl dgst (goal for strict:
>= 0.8x), measured in the same run on the same set. This is copy.py's small set on its own;
every option of copy.py applies.

  bench/smallfiles.py [--cli build/release/tools/fernsift-cli] [--small-files 20000] [--rounds 5]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
os.execv(sys.executable, [sys.executable, os.path.join(HERE, "copy.py"), "--sets", "small"] + sys.argv[1:])
