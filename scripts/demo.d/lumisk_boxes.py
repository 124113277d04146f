#!/usr/bin/env python3
"""Draws the blocks of one lumisk reply over the image it read, so a person can see what was found
where. Usage: lumisk_boxes.py IMAGE REPLY_JSON_LINE OUT_PNG"""
import json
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
    left, top = block["x"] * width, block["y"] * height
    right, bottom = left + block["w"] * width, top + block["h"] * height
    draw.rectangle([left, top, right, bottom], fill=(255, 200, 0, 60), outline=(230, 40, 40, 255), width=2)
Image.alpha_composite(image.convert("RGBA"), overlay).convert("RGB").save(out_path)
print(f"{len(reply['blocks'])} boxes drawn")
