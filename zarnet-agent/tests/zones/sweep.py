#!/usr/bin/env python3
"""Checks the agent's zoned texts against Python's zoneinfo over every embedded zone.

    sweep.py PROBE ZONEINFO

PROBE shows instants in zones (see probe.cpp); ZONEINFO is the folder the build
embedded, and zoneinfo's search path is pinned to it. The instants: 1850, 1900, 2038,
2200 and both ends of the range for every zone, and each change of offset +-1 s for a
dozen zones, the rule after the last transition included. Years that datetime cannot
hold take their offset from zoneinfo at the nearest instant it can, and their date from
a proleptic Gregorian formula.
"""

import datetime
import struct
import subprocess
import sys
import zoneinfo

EARLIEST_MS = -377_705_023_201_000
LATEST_MS = 253_402_207_200_000
UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
# The instants datetime can hold in every zone.
FIRST_HELD = int((datetime.datetime(1, 1, 2, tzinfo=UTC) - EPOCH).total_seconds())
LAST_HELD = int((datetime.datetime(9999, 12, 30, tzinfo=UTC) - EPOCH).total_seconds())

DOZEN = [
    "Australia/Lord_Howe", "Europe/Dublin", "Africa/Casablanca", "Pacific/Chatham",
    "Europe/Paris", "America/New_York", "America/Santiago", "Asia/Tehran",
    "Europe/Amsterdam", "Africa/Monrovia", "Asia/Kathmandu", "America/St_Johns",
]


def seconds_at(year, month=1, day=1):
    return int((datetime.datetime(year, month, day, tzinfo=UTC) - EPOCH).total_seconds())


def offset_seconds(zone, seconds):
    held = min(max(seconds, FIRST_HELD), LAST_HELD)
    local = (EPOCH + datetime.timedelta(seconds=held)).astimezone(zone)
    return int(local.utcoffset().total_seconds())


def civil_from_days(days):
    # Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return (y + 1 if m <= 2 else y), m, d


def expected(name, zone, ms):
    if ms < EARLIEST_MS or ms > LATEST_MS:
        return "timestamp is out of range"
    seconds, millis = divmod(ms, 1000)
    offset = offset_seconds(zone, seconds)
    days, rest = divmod(seconds + offset, 86400)
    year, month, day = civil_from_days(days)
    year_text = f"{year:04d}" if year >= 0 else f"-{-year:06d}"
    fraction = f".{millis:03d}".rstrip("0") if millis else ""
    minutes = (abs(offset) + 30) // 60
    sign = "-" if offset < 0 else "+"
    return (f"{year_text}-{month:02d}-{day:02d}T{rest // 3600:02d}:{rest % 3600 // 60:02d}:{rest % 60:02d}"
            f"{fraction}{sign}{minutes // 60:02d}:{minutes % 60:02d}[{name}]")


def transitions(path):
    # The transition times of a TZif file's 64-bit block.
    with open(path, "rb") as f:
        data = f.read()
    counts = struct.unpack(">6l", data[20:44])
    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = counts
    skip = 44 + timecnt * 5 + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt
    if data[4:5] < b"2":
        return list(struct.unpack(f">{timecnt}l", data[44:44 + timecnt * 4]))
    counts = struct.unpack(">6l", data[skip + 20:skip + 44])
    timecnt = counts[3]
    start = skip + 44
    return list(struct.unpack(f">{timecnt}q", data[start:start + timecnt * 8]))


def rule_changes(zone, year):
    # Changes of offset within a year, found day by day and then to the second.
    changes = []
    day = seconds_at(year)
    before = offset_seconds(zone, day)
    for _ in range(366):
        after = offset_seconds(zone, day + 86400)
        if after != before:
            low, high = day, day + 86400
            while high - low > 1:
                middle = (low + high) // 2
                if offset_seconds(zone, middle) == before:
                    low = middle
                else:
                    high = middle
            changes.append(high)
        before, day = after, day + 86400
    return changes


def main():
    probe, root = sys.argv[1], sys.argv[2]
    zoneinfo.reset_tzpath([root])
    names = subprocess.run([probe, "--list"], check=True, capture_output=True, text=True).stdout.split()
    cases = []
    for name in names:
        zone = zoneinfo.ZoneInfo(name)
        instants = [seconds_at(1850, 6, 1) * 1000, seconds_at(1900) * 1000, 2_147_483_648_000,
                    seconds_at(2200, 6, 1) * 1000 + 250, EARLIEST_MS, LATEST_MS, -1, EARLIEST_MS - 1, LATEST_MS + 1]
        if name in DOZEN:
            points = [t for t in transitions(f"{root}/{name}") if FIRST_HELD < t < LAST_HELD]
            for year in (2038, 2039, 2100, 2200):
                points += rule_changes(zone, year)
            for t in points:
                instants += [(t - 1) * 1000, t * 1000, (t + 1) * 1000]
        cases += [(name, zone, ms) for ms in instants]
    missing = [d for d in DOZEN if d not in names]
    if missing:
        sys.exit(f"not embedded: {missing}")

    lines = "".join(f"{name} {ms}\n" for name, _, ms in cases)
    shown = subprocess.run([probe], input=lines, check=True, capture_output=True, text=True).stdout.splitlines()
    if len(shown) != len(cases):
        sys.exit(f"the probe answered {len(shown)} lines for {len(cases)} instants")
    wrong = [(name, ms, got, expected(name, zone, ms))
             for (name, zone, ms), got in zip(cases, shown) if got != expected(name, zone, ms)]
    for name, ms, got, want in wrong[:20]:
        print(f"{name} {ms}: got {got}, want {want}")
    print(f"{len(cases)} instants in {len(names)} zones, {len(wrong)} differ")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
