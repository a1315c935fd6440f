"""dbstress-verify: checks a dbstress run's record of acknowledged writes
against the documents the server holds."""
