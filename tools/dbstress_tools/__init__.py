"""What the companion commands (tools/dbstress-*) share; standard library only."""
