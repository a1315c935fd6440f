"""dbstress-watch: the live view and the report of a dbstress run."""
