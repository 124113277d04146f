#!/usr/bin/env python3
"""Draws the blocks of one lumisk reply over the image it read, so a person can see what was found
where. Usage: lumisk_boxes.py IMAGE REPLY_JSON_LINE OUT_PNG"""
import json
import math
import sys

from PIL import Image, ImageDraw

image_path, reply_line, out_path = sys.argv[1:4]
reply = json.loads(reply_line)
image = Image.open(image_path).convert("RGB")
width, height = image.size
overlay = Image.new("RGBA", image.size, (0, 0, 0, 0))
draw = ImageDraw.Draw(overlay)
for block in reply["blocks"]:
    # Block positions are fractions of the image, measured from its top-left corner.
    # The pixels the block covers, first to last (the drawing's corners are inclusive).
    left, top = math.floor(block["x"] * width), math.floor(block["y"] * height)
    right = math.ceil((block["x"] + block["w"]) * width) - 1
    bottom = math.ceil((block["y"] + block["h"]) * height) - 1
    draw.rectangle([left, top, right, bottom], fill=(255, 200, 0, 60))
    # The outline goes around those pixels, not over them, so it hides no stroke of the letters.
    draw.rectangle([left - 2, top - 2, right + 2, bottom + 2], outline=(230, 40, 40, 255), width=2)
Image.alpha_composite(image.convert("RGBA"), overlay).convert("RGB").save(out_path)
print(f"{len(reply['blocks'])} boxes drawn")
