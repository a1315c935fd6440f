"""dbstress-config: checks a db.json before a run."""
