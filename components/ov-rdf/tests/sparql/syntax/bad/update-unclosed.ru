INSERT DATA { <urn:a> <urn:p> "x" 
