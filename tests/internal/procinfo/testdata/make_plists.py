#!/usr/bin/env python3
"""Writes the property lists the bundle tests read, with Python's plistlib (run once; its
output is kept beside it). Run from this folder: python3 make_plists.py"""
import plistlib

def make():
    d = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": "Example Mail",
        "CFBundleExecutable": "Example Mail",
        "CFBundleIconFile": "AppIcon",
        "CFBundleIdentifier": "com.example.mail",
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": "Example Mail",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": "16.0",
        "CFBundleSignature": "????",
        "CFBundleVersion": "3731.500.231",
        "CFBundleSupportedPlatforms": ["MacOSX"],
        "CFBundleURLTypes": [
            {"CFBundleURLName": "Email Address URL", "CFBundleURLSchemes": ["mailto"]},
            {"CFBundleURLName": "Message URL", "CFBundleURLSchemes": ["message"]},
        ],
        "CFBundleDocumentTypes": [
            {
                "CFBundleTypeExtensions": ["eml", "emlx"],
                "CFBundleTypeName": "Email Message",
                "CFBundleTypeRole": "Viewer",
                "LSHandlerRank": "Owner",
            }
        ],
        "LSApplicationCategoryType": "public.app-category.productivity",
        "LSMinimumSystemVersion": "13.0",
        "LSRequiresNativeExecution": True,
        "NSHighResolutionCapable": True,
        "NSHumanReadableCopyright": "Copyright \u00a9 2024 Example & Co. <mail@example.com>",
        "NSPrincipalClass": "NSApplication",
        "NSAppTransportSecurity": {
            "NSAllowsArbitraryLoads": False,
            "NSExceptionDomains": {"example.com": {"NSIncludesSubdomains": True}},
        },
        "DTXcodeBuild": 15400,
        "UIDeviceFamily": [1, 2],
    }
    write("realistic.plist", d, plistlib.FMT_XML)
    write("realistic.bplist", d, plistlib.FMT_BINARY)

    # A non-ASCII text is stored as UTF-16; U+1F600 is a surrogate pair.
    write("utf16.bplist", {"CFBundleIdentifier": "com.example.\u00e9t\u00e9\U0001F600"},
          plistlib.FMT_BINARY)

    # More than 14 entries: the dictionary's count follows its marker as an integer.
    many = {f"Key{i:02d}": f"value {i}" for i in range(20)}
    many["CFBundleIdentifier"] = "com.example.manykeys"
    write("manykeys.bplist", many, plistlib.FMT_BINARY)

    # More than 255 objects: references take two bytes.
    objects = {f"K{i:03d}": f"v{i:03d}" for i in range(150)}
    objects["CFBundleIdentifier"] = "com.example.manyobjects"
    write("manyobjects.bplist", objects, plistlib.FMT_BINARY)


def write(name, value, fmt):
    with open(name, "wb") as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=True)


make()
