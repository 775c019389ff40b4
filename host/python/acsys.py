"""Stand-in for the host's ``acsys`` module: the constants apps pass to ac.
Only the speeds are served by the stand-in ac.getCarState; the rest exist so
that an app naming them imports cleanly and gets a clear error when it asks.
"""


class CS(object):
    """Car-state selectors for ac.getCarState(car, selector)."""
    SpeedMS = 0
    SpeedMPH = 1
    SpeedKMH = 2
    Gas = 3
    Brake = 4
    Clutch = 5
    Gear = 6
    RPM = 7
    Steer = 8
    LapCount = 9
    LapTime = 10
