limits
cfast 120
leak 0.25
