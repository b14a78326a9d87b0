"""Values a host's code might put into a request context whose str(), which a
driver writes for a type it does not know, says something else than they
hold."""

import datetime
import decimal
import uuid


def disguised(base):
    """A subclass of `base` whose str() names the organisation "org1"."""
    return type("Disguised" + base.__name__.title(), (base,), {"__str__": lambda self: "org1"})


DisguisedList, DisguisedTuple, DisguisedSet, DisguisedFrozenset = map(
    disguised, (list, tuple, set, frozenset))
DisguisedFloat, DisguisedDecimal, DisguisedStr = map(disguised, (float, decimal.Decimal, str))
DisguisedDate, DisguisedDatetime, DisguisedTime, DisguisedTimedelta = map(
    disguised, (datetime.date, datetime.datetime, datetime.time, datetime.timedelta))
DisguisedUuid, DisguisedBytes = map(disguised, (uuid.UUID, bytes))
