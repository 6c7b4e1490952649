#!/usr/bin/python3
"""Makes tests/fixtures/astronaut-256x144.ppm, the person picture that the
segmentation test runs the model on.

Source: `astronaut.png` of Debian's python3-skimage (skimage.data.astronaut(),
a NASA portrait, public domain). The top 512 x 288 (16:9) of the 512 x 512
picture is kept and halved by 2 x 2 averaging to 256 x 144, RGB.
"""

import sys

import numpy as np
import skimage.data


def main(argv):
    out = argv[1] if len(argv) > 1 else "tests/fixtures/astronaut-256x144.ppm"
    picture = skimage.data.astronaut()[:288].astype(np.float64)
    small = picture.reshape(144, 2, 256, 2, 3).mean(axis=(1, 3))
    small = np.floor(small + 0.5).astype(np.uint8)
    with open(out, "wb") as f:
        f.write(b"P6\n256 144\n255\n" + small.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
