"""Writes seed corpora: for the seed scripts beside this file."""
import os

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write_corpora(targets):
    """targets: (target, {name: bytes}) pairs; each seed becomes corpus/TARGET/NAME, other files
    of the folders stay."""
    for target, seeds in targets:
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
